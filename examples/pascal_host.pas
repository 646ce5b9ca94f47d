{ Calls all four ZELTOurl operations against a running zeltourl-server:
    fpc -Fl/where/the/library/is pascal_host.pas
    ./pascal_host BASE_URL FOLDER FILE_TO_SEND FILE_ON_THE_SERVER
  The replies go to FOLDER; the exit status is 0 when every call returned 0.
  The declarations are those a Delphi host uses for ZELTOurl.dll. }
program pascal_host;

{$mode delphi}
{$ifdef windows}{$calling stdcall}{$else}{$calling cdecl}{$endif}

uses
  Classes, SysUtils;

const
  Lib = {$ifdef windows}'ZELTOurl.dll'{$else}'ZELTOurl'{$endif};

{ Strings go as bytes (PAnsiChar): the ANSI code page on Windows, UTF-8 on
  Linux. LongInt is 32 bits on every platform, as the library's int32_t. }
function QelUrlPostData(sProxy: PAnsiChar; lProxyPort: LongInt; sProxyUser,
  sProxyPassword, sUrl, sParameters, sFileOut: PAnsiChar): LongInt;
  external Lib name 'QelUrlPostData';
function QelUrlPostDataAndFile(sProxy: PAnsiChar; lProxyPort: LongInt; sProxyUser,
  sProxyPassword, sUrl, sParameters, sFileName, sFilePath, sFileOut: PAnsiChar): LongInt;
  external Lib name 'QelUrlPostDataAndFile';
function QelUrlSendMsgAndFile(sProxy: PAnsiChar; lProxyPort: LongInt; sProxyUser,
  sProxyPassword, sUrl, sDest, sMitt, sProt, sDataElez, sTipoElez, sTipoMess, sKey,
  sUpload, sFileOut: PAnsiChar): LongInt;
  external Lib name 'QelUrlSendMsgAndFile';
function QelUrlDownloadKT(sProxy: PAnsiChar; lProxyPort: LongInt; sProxyUser,
  sProxyPassword, sUrl, sParameters, sFileOut: PAnsiChar): LongInt;
  external Lib name 'QelUrlDownloadKT';

var
  Failures: Integer = 0;

procedure Report(const Operation: string; Code: LongInt; const Output: string);
var
  Reply: TStringList;
begin
  Reply := TStringList.Create;
  try
    if FileExists(Output) then
      Reply.LoadFromFile(Output);
    WriteLn(Format('%-22s result %d', [Operation, Code]));
    WriteLn(Reply.Text);
  finally
    Reply.Free;
  end;
  if Code <> 0 then
    Inc(Failures);
end;

var
  Url, Folder, Upload, Served, Output, Parameters: AnsiString;
begin
  if ParamCount <> 4 then
  begin
    WriteLn(StdErr, 'usage: pascal_host BASE_URL FOLDER FILE_TO_SEND FILE_ON_THE_SERVER');
    Halt(2);
  end;
  Url := ParamStr(1);
  Folder := IncludeTrailingPathDelimiter(ParamStr(2));
  Upload := ParamStr(3);
  Served := ParamStr(4);

  Output := Folder + 'post.txt';
  Report('QelUrlPostData', QelUrlPostData('', 0, '', '', PAnsiChar(Url + '/echo'),
    'host=pascal&value=%41', PAnsiChar(Output)), Output);

  { Split in place by the library: a string of its own, never a constant. }
  Parameters := 'lang=pascal&note=from+Free+Pascal';
  UniqueString(Parameters);
  Output := Folder + 'upload.txt';
  Report('QelUrlPostDataAndFile', QelUrlPostDataAndFile('', 0, '', '',
    PAnsiChar(Url + '/upload'), PAnsiChar(Parameters), 'document', PAnsiChar(Upload),
    PAnsiChar(Output)), Output);
  WriteLn('sParameters afterwards: ', PAnsiChar(Parameters));

  Output := Folder + 'send.txt';
  Report('QelUrlSendMsgAndFile', QelUrlSendMsgAndFile('', 0, '', '',
    PAnsiChar(Url + '/message'), 'office', 'pascal-host', '42', '2027-05-01', 'general',
    'notice', 'k1', PAnsiChar(Upload), PAnsiChar(Output)), Output);

  Output := Folder + 'download.txt';
  Report('QelUrlDownloadKT', QelUrlDownloadKT('', 0, '', '', PAnsiChar(Url + '/download'),
    PAnsiChar('file=' + Served), PAnsiChar(Output)), Output);

  if Failures <> 0 then
    Halt(1);
end.
