{ A Delphi-style Windows host: it calls the four operations through the
  zip's unit include\ZELTOurl.pas, compiled by Free Pascal in Delphi mode for
  32-bit Windows (stdcall) and for 64-bit Windows; of the run-time library
  it needs only the units every such program uses (system, objpas).
    delphi_host.exe BASE_URL FOLDER NAME
  BASE_URL is the scripted server's (http://127.0.0.1:PORT); FOLDER ends in
  a backslash and holds attachment.txt. The replies are written to
  FOLDER\NAME-*.* and the download to FOLDER\NAME.pdf, as for nocrt_host.c.
  Prints a line per check; the exit status has bit i set when check i
  failed. }
program delphi_host;

{$mode delphi}
{$H+}

uses
  ZELTOurl;

var
  Failures: Integer = 0;

procedure Report(Bit: Integer; const What: AnsiString; Ok: Boolean);
begin
  if Ok then
    WriteLn('ok: ', What)
  else
  begin
    WriteLn('FAILED: ', What);
    Failures := Failures or (1 shl Bit);
  end;
end;

var
  Base, Folder, Stem, Attachment, Parameters, Query: AnsiString;
  Code: Integer;
begin
  if ParamCount <> 3 then
  begin
    WriteLn('usage: delphi_host BASE_URL FOLDER NAME');
    Halt(100);
  end;
  Base := ParamStr(1);
  Folder := ParamStr(2);
  Stem := Folder + ParamStr(3);
  Attachment := Folder + 'attachment.txt';

  Code := QelUrlPostData('', 0, '', '', PAnsiChar(Base + '/binary'), 'a=1',
    PAnsiChar(Stem + '-post.bin'));
  Report(0, 'QelUrlPostData', Code = 0);

  Code := QelUrlSendMsgAndFile('', 0, '', '', PAnsiChar(Base + '/text'), 'd', 'm', 'p', 'de',
    'te', 'tm', 'k', PAnsiChar(Attachment), PAnsiChar(Stem + '-send.txt'));
  Report(1, 'QelUrlSendMsgAndFile', Code = 0);

  { Written into by the DLL: a string of its own, as README-Windows.txt says. }
  Parameters := 'x=1&y=2';
  UniqueString(Parameters);
  Code := QelUrlPostDataAndFile('', 0, '', '', PAnsiChar(Base + '/text'), PAnsiChar(Parameters),
    'f', PAnsiChar(Attachment), PAnsiChar(Stem + '-upload.txt'));
  Report(2, 'QelUrlPostDataAndFile', Code = 0);
  Report(3, 'sParameters reads its first pair afterwards', PAnsiChar(Parameters) = 'x=1');

  { The server names the downloaded file NAME.pdf. }
  Query := 'name=' + ParamStr(3) + '.pdf';
  Code := QelUrlDownloadKT('', 0, '', '', PAnsiChar(Base + '/download'), PAnsiChar(Query),
    PAnsiChar(Stem + '-download.txt'));
  Report(4, 'QelUrlDownloadKT', Code = 0);

  { A folder that does not exist: the file result, through the unit's constant. }
  Code := QelUrlPostData('', 0, '', '', PAnsiChar(Base + '/binary'), '',
    PAnsiChar(Folder + 'missing\reply.bin'));
  Report(5, 'QelUrlPostData into a missing folder gives ZELTOURL_FILE_ERROR',
    Code = ZELTOURL_FILE_ERROR);

  { A port nothing listens on: libcurl's 7. }
  Code := QelUrlDownloadKT('', 0, '', '', 'http://127.0.0.1:1/', '',
    PAnsiChar(Stem + '-refused.txt'));
  Report(6, 'QelUrlDownloadKT to a closed port gives 7', Code = 7);

  Halt(Failures);
end.
