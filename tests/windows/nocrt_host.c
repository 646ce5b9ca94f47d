/* A Windows host with no C runtime at all, linked against the shipped import
 * library as an MSVC-built host is (lld-link /nodefaultlib against
 * ZELTOurl.lib), and once more by MinGW against libZELTOurl.dll.a, for 32-bit
 * and for 64-bit Windows. It calls each operation through the header's
 * declarations: on 32-bit Windows they are __stdcall, so the link resolves
 * _Name@N; on 64-bit Windows it resolves the plain names. Either way the
 * loader must find each undecorated name in the DLL.
 *   ZELTOURL_BASE=http://127.0.0.1:PORT ZELTOURL_FOLDER=Z:\...\
 *     ZELTOURL_PREFIX=NAME nocrt_host.exe
 * FOLDER holds attachment.txt; the replies are written to FOLDER\NAME-*.*
 * and the download to FOLDER\NAME.pdf. Prints a line per call; the exit
 * status has bit i set when call i failed. */
#include "ZELTOurl.h"

/* kernel32, declared here: there is no SDK header without a runtime. */
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                                      unsigned long size);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size,
                                              unsigned long* written, void* overlapped);

enum { kSize = 300 };

static unsigned long Length(const char* text) {
  unsigned long length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

/* out = first + second, cut to kSize - 1 bytes. */
static char* Join(char* out, const char* first, const char* second) {
  unsigned long at = 0;
  const char* part;
  for (part = first; *part != '\0' && at < kSize - 1; ++part) out[at++] = *part;
  for (part = second; *part != '\0' && at < kSize - 1; ++part) out[at++] = *part;
  out[at] = '\0';
  return out;
}

static void Say(const char* text) {
  unsigned long written = 0;
  void* out = GetStdHandle((unsigned long)-11); /* STD_OUTPUT_HANDLE */
  WriteFile(out, text, Length(text), &written, 0);
}

static unsigned int Report(unsigned int bit, const char* what, int32_t result, int32_t expected) {
  Say(result == expected ? "ok: " : "FAILED: ");
  Say(what);
  Say("\n");
  return result == expected ? 0u : 1u << bit;
}

void Start(void) {
  char base[kSize], folder[kSize], prefix[kSize], stem[kSize];
  char url[kSize], out[kSize], attachment[kSize], query[kSize], name[kSize];
  char parameters[] = "x=1&y=2";
  unsigned int failures = 0;
  if (GetEnvironmentVariableA("ZELTOURL_BASE", base, kSize) == 0 ||
      GetEnvironmentVariableA("ZELTOURL_FOLDER", folder, kSize) == 0 ||
      GetEnvironmentVariableA("ZELTOURL_PREFIX", prefix, kSize) == 0) {
    Say("set ZELTOURL_BASE, ZELTOURL_FOLDER and ZELTOURL_PREFIX\n");
    ExitProcess(100);
  }
  Join(stem, folder, prefix);
  Join(attachment, folder, "attachment.txt");

  failures |= Report(0, "QelUrlPostData",
                     QelUrlPostData("", 0, "", "", Join(url, base, "/binary"), "a=1",
                                    Join(out, stem, "-post.bin")),
                     0);
  failures |=
      Report(1, "QelUrlSendMsgAndFile",
             QelUrlSendMsgAndFile("", 0, "", "", Join(url, base, "/text"), "d", "m", "p", "de",
                                  "te", "tm", "k", attachment, Join(out, stem, "-send.txt")),
             0);
  failures |= Report(2, "QelUrlPostDataAndFile",
                     QelUrlPostDataAndFile("", 0, "", "", Join(url, base, "/text"), parameters, "f",
                                           attachment, Join(out, stem, "-upload.txt")),
                     0);
  /* The server names the downloaded file PREFIX.pdf. */
  Join(query, "name=", Join(name, prefix, ".pdf"));
  failures |= Report(3, "QelUrlDownloadKT",
                     QelUrlDownloadKT("", 0, "", "", Join(url, base, "/download"), query,
                                      Join(out, stem, "-download.txt")),
                     0);
  ExitProcess(failures);
}
