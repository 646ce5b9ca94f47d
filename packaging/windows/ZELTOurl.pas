{ ZELTOurl.pas: the declarations of ZELTOurl.dll for Delphi (and for Free
  Pascal in Delphi mode), for 32-bit and 64-bit Windows.

  Add this unit to the project and name ZELTOurl in its uses clause; at
  run time ZELTOurl.dll and libcurl-4.dll, of the bitness of the program
  (Win32 or Win64 target platform), go beside the .exe. The DLL is bound
  when the program starts, like any unit's external functions: a program
  without it does not start.

  In 32-bit Windows the operations use stdcall; in 64-bit Windows there is
  one calling convention and Delphi ignores stdcall there, so the same
  declarations serve both targets. Integer is 32 bits wide on both, as the
  DLL's int32_t.

  Every string is a NUL-terminated PAnsiChar in the ANSI code page of the
  system; '' means "not given", and nil gives the result 43. From a string:
  PAnsiChar(AnsiString(S)), which turns a character outside the code page
  into '?' without an error. sParameters of QelUrlPostDataAndFile is split
  in place: pass a buffer of your own, never a literal (which is read-only)
  or a string shared with another variable; see the example below.

  The results, and what each leaves in sFileOut, are in README-Windows.txt.

  Example:
    var
      Parameters: AnsiString;
      Code: Integer;
    begin
      Parameters := 'name=demo&lang=delphi';
      UniqueString(Parameters);   // a copy of its own, which the DLL may write
      Code := QelUrlPostDataAndFile('', 0, '', '', 'http://server.example/upload',
        PAnsiChar(Parameters), 'document', 'C:\data\report.pdf', 'C:\data\reply.txt');
      if Code <> 0 then
        ShowMessage('ZELTOurl: result ' + IntToStr(Code));
    end; }
unit ZELTOurl;

{$ifdef FPC}{$mode delphi}{$endif}

interface

const
  ZELTOurlDll = 'ZELTOurl.dll';

  { A local file could not be created or written (see README-Windows.txt);
    every other result but 0 is libcurl's error code. }
  ZELTOURL_FILE_ERROR = -1;

function QelUrlPostData(sProxy: PAnsiChar; lProxyPort: Integer; sProxyUser,
  sProxyPassword, sUrl, sParameters, sFileOut: PAnsiChar): Integer;
  stdcall; external ZELTOurlDll name 'QelUrlPostData';

function QelUrlSendMsgAndFile(sProxy: PAnsiChar; lProxyPort: Integer; sProxyUser,
  sProxyPassword, sUrl, sDest, sMitt, sProt, sDataElez, sTipoElez, sTipoMess, sKey,
  sUpload, sFileOut: PAnsiChar): Integer;
  stdcall; external ZELTOurlDll name 'QelUrlSendMsgAndFile';

function QelUrlPostDataAndFile(sProxy: PAnsiChar; lProxyPort: Integer; sProxyUser,
  sProxyPassword, sUrl, sParameters, sFileName, sFilePath, sFileOut: PAnsiChar): Integer;
  stdcall; external ZELTOurlDll name 'QelUrlPostDataAndFile';

function QelUrlDownloadKT(sProxy: PAnsiChar; lProxyPort: Integer; sProxyUser,
  sProxyPassword, sUrl, sParameters, sFileOut: PAnsiChar): Integer;
  stdcall; external ZELTOurlDll name 'QelUrlDownloadKT';

implementation

end.
