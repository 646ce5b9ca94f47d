// Calls all four ZELTOurl operations through P/Invoke against a running
// zeltourl-server:
//   mcs -out:Host.exe Host.cs && mono Host.exe BASE_URL FOLDER FILE_TO_SEND FILE_ON_THE_SERVER
// The replies go to FOLDER; the exit status is 0 when every call returned 0.
// The same source runs on Windows against ZELTOurl.dll; on Linux Mono maps
// that name to libZELTOurl.so.1 through Host.exe.config.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

static class ZELTOurl {
  const string Library = "ZELTOurl.dll";

  // Winapi is __stdcall on 32-bit Windows and the C convention elsewhere,
  // as the library is built. Strings go as bytes: the ANSI code page on
  // Windows, UTF-8 under Mono on Linux. A character that the code page
  // lacks throws instead of reaching the library as a look-alike or "?".
  [DllImport(Library, CharSet = CharSet.Ansi, CallingConvention = CallingConvention.Winapi,
      BestFitMapping = false, ThrowOnUnmappableChar = true)]
  public static extern int QelUrlPostData(string sProxy, int lProxyPort, string sProxyUser,
      string sProxyPassword, string sUrl, string sParameters, string sFileOut);

  // sParameters is split in place: a StringBuilder is a buffer the library
  // may write into, where a string must never change.
  [DllImport(Library, CharSet = CharSet.Ansi, CallingConvention = CallingConvention.Winapi,
      BestFitMapping = false, ThrowOnUnmappableChar = true)]
  public static extern int QelUrlPostDataAndFile(string sProxy, int lProxyPort,
      string sProxyUser, string sProxyPassword, string sUrl, StringBuilder sParameters,
      string sFileName, string sFilePath, string sFileOut);

  [DllImport(Library, CharSet = CharSet.Ansi, CallingConvention = CallingConvention.Winapi,
      BestFitMapping = false, ThrowOnUnmappableChar = true)]
  public static extern int QelUrlSendMsgAndFile(string sProxy, int lProxyPort,
      string sProxyUser, string sProxyPassword, string sUrl, string sDest, string sMitt,
      string sProt, string sDataElez, string sTipoElez, string sTipoMess, string sKey,
      string sUpload, string sFileOut);

  [DllImport(Library, CharSet = CharSet.Ansi, CallingConvention = CallingConvention.Winapi,
      BestFitMapping = false, ThrowOnUnmappableChar = true)]
  public static extern int QelUrlDownloadKT(string sProxy, int lProxyPort, string sProxyUser,
      string sProxyPassword, string sUrl, string sParameters, string sFileOut);
}

static class Host {
  static int failures = 0;

  static void Report(string operation, int result, string output) {
    string reply = File.Exists(output) ? File.ReadAllText(output) : "";
    Console.WriteLine("{0,-22} result {1}\n{2}", operation, result, reply);
    if (result != 0) failures++;
  }

  static int Main(string[] args) {
    if (args.Length != 4) {
      Console.Error.WriteLine("usage: Host.exe BASE_URL FOLDER FILE_TO_SEND FILE_ON_THE_SERVER");
      return 2;
    }
    string url = args[0], folder = args[1], upload = args[2], served = args[3];

    string output = Path.Combine(folder, "post.txt");
    Report("QelUrlPostData", ZELTOurl.QelUrlPostData("", 0, "", "", url + "/echo",
        "host=csharp&value=%41", output), output);

    var parameters = new StringBuilder("lang=csharp&note=from+P%2FInvoke");
    output = Path.Combine(folder, "upload.txt");
    Report("QelUrlPostDataAndFile", ZELTOurl.QelUrlPostDataAndFile("", 0, "", "",
        url + "/upload", parameters, "document", upload, output), output);
    Console.WriteLine("sParameters afterwards: " + parameters);

    output = Path.Combine(folder, "send.txt");
    Report("QelUrlSendMsgAndFile", ZELTOurl.QelUrlSendMsgAndFile("", 0, "", "",
        url + "/message", "office", "csharp-host", "42", "2027-05-01", "general", "notice",
        "k1", upload, output), output);

    output = Path.Combine(folder, "download.txt");
    Report("QelUrlDownloadKT", ZELTOurl.QelUrlDownloadKT("", 0, "", "", url + "/download",
        "file=" + served, output), output);
    return failures == 0 ? 0 : 1;
  }
}
