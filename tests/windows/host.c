/* A Windows host, built for 32-bit or 64-bit Windows and run under Wine:
 * loads ZELTOurl.dll as any host does, finds each export that the release's
 * include\ZELTOurl.def names by its name and by its ordinal, and calls the
 * operations with the WINAPI convention (on 64-bit Windows, the one
 * convention there is) against the scripted server on the Linux side.
 *   host.exe BASE_URL FOLDER BIN TLS_URL
 * FOLDER is a Windows path ending in "\" for the files; BIN is the folder the
 * DLLs must be loaded from (the unpacked release's bin\); TLS_URL is the
 * server's HTTPS side, with a certificate that no one trusts.
 * Prints its own bitness, then one line per check; the exit status is the
 * number of failures. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef INT32(WINAPI* PostData)(const char*, INT32, const char*, const char*, const char*,
                                const char*, const char*);
typedef INT32(WINAPI* SendMsgAndFile)(const char*, INT32, const char*, const char*, const char*,
                                      const char*, const char*, const char*, const char*,
                                      const char*, const char*, const char*, const char*,
                                      const char*);
typedef INT32(WINAPI* PostDataAndFile)(const char*, INT32, const char*, const char*, const char*,
                                       char*, const char*, const char*, const char*);
typedef INT32(WINAPI* DownloadKT)(const char*, INT32, const char*, const char*, const char*,
                                  const char*, const char*);
/* What GetProcAddress gives, held as the one function type that casts to
 * any other without a warning (FARPROC returns INT_PTR, 64 bits on x64). */
typedef void (*AnyFunction)(void);

static int failures = 0;

/* The exports of the .def: each NAME @ORDINAL line of its EXPORTS section,
 * and what GetProcAddress gives for the name. */
enum { kMaxExports = 64, kMaxName = 64 };
static struct {
  char name[kMaxName];
  int ordinal;
  AnyFunction found;
} exports[kMaxExports];
static int export_count = 0;

/* Reads the exports of the .def at path; the number read, or -1 when a line
 * of its EXPORTS section is not NAME @ORDINAL. */
static int ReadExports(const char* path) {
  char line[256];
  int in_exports = 0;
  FILE* in = fopen(path, "r");
  if (in == NULL) return -1;
  while (fgets(line, sizeof line, in) != NULL) {
    char name[kMaxName], rest[2];
    int ordinal;
    char* text = line + strspn(line, " \t");
    if (*text == ';' || strspn(text, " \t\r\n") == strlen(text)) continue;
    if (strncmp(text, "EXPORTS", 7) == 0) {
      in_exports = 1;
    } else if (in_exports) {
      if (export_count == kMaxExports || sscanf(text, "%63s @%d %1s", name, &ordinal, rest) != 2) {
        fclose(in);
        return -1;
      }
      strcpy(exports[export_count].name, name);
      exports[export_count].ordinal = ordinal;
      ++export_count;
    }
  }
  fclose(in);
  return export_count;
}

/* The export of that name as GetProcAddress found it, or NULL. */
static AnyFunction Find(const char* name) {
  int i;
  for (i = 0; i < export_count; ++i) {
    if (strcmp(exports[i].name, name) == 0) return exports[i].found;
  }
  return NULL;
}

static void Check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

/* The whole file; its length in *size. */
static char* Slurp(const char* path, long* size) {
  FILE* in = fopen(path, "rb");
  char* bytes;
  *size = -1;
  if (in == NULL) return NULL;
  fseek(in, 0, SEEK_END);
  *size = ftell(in);
  fseek(in, 0, SEEK_SET);
  bytes = (char*)malloc((size_t)*size + 1);
  fread(bytes, 1, (size_t)*size, in);
  bytes[*size] = '\0';
  fclose(in);
  return bytes;
}

static int FileIs(const char* path, const char* expected, long length) {
  long size;
  char* bytes = Slurp(path, &size);
  int same = bytes != NULL && size == length && memcmp(bytes, expected, (size_t)length) == 0;
  free(bytes);
  return same;
}

/* Whether module was loaded from the folder (a path ending in "\"). */
static int LoadedFrom(HMODULE module, const char* folder) {
  char path[MAX_PATH];
  size_t length = strlen(folder);
  DWORD size = module == NULL ? 0 : GetModuleFileNameA(module, path, sizeof path);
  if (size == 0 || size >= sizeof path) return 0;
  printf("loaded: %s\n", path);
  return strlen(path) > length && _strnicmp(path, folder, length) == 0 &&
         strchr(path + length, '\\') == NULL;
}

int main(int argc, char** argv) {
  PostData post;
  SendMsgAndFile message;
  PostDataAndFile upload;
  DownloadKT download;
  char def[MAX_PATH + 32], url[512], out[512], expected[512], attachment[512], binary[258 + 3];
  HMODULE library;
  int i;
  if (argc != 5) {
    fprintf(stderr, "usage: host.exe BASE_URL FOLDER BIN TLS_URL\n");
    return 100;
  }
  printf("a %d-bit process\n", (int)(sizeof(void*) * 8));
  library = LoadLibraryA("ZELTOurl.dll");
  Check(library != NULL, "LoadLibrary ZELTOurl.dll");
  if (library == NULL) return failures;
  Check(LoadedFrom(library, argv[3]), "ZELTOurl.dll is the one of the unpacked release");
  Check(GetModuleHandleA("libcurl-4.dll") == NULL,
        "ZELTOurl.dll stands alone: no libcurl-4.dll is loaded with it");
  snprintf(def, sizeof def, "%s..\\include\\ZELTOurl.def", argv[3]);
  Check(ReadExports(def) > 0, "the release's include\\ZELTOurl.def lists the exports");
  for (i = 0; i < export_count; ++i) {
    char what[128];
    exports[i].found = (AnyFunction)GetProcAddress(library, exports[i].name);
    snprintf(what, sizeof what, "%s by name is ordinal %d", exports[i].name, exports[i].ordinal);
    Check(exports[i].found != NULL &&
              exports[i].found ==
                  (AnyFunction)GetProcAddress(library, MAKEINTRESOURCEA(exports[i].ordinal)),
          what);
  }
  post = (PostData)Find("QelUrlPostData");
  message = (SendMsgAndFile)Find("QelUrlSendMsgAndFile");
  upload = (PostDataAndFile)Find("QelUrlPostDataAndFile");
  download = (DownloadKT)Find("QelUrlDownloadKT");
  if (post == NULL || message == NULL || upload == NULL || download == NULL) {
    Check(0, "the .def lists the operations this host calls");
    return failures;
  }
  for (i = 0; i < 256; ++i) binary[i] = (char)i;
  memcpy(binary + 256, "\r\n\n", 3);

  /* The post stores its reply in binary: every byte as it came. */
  snprintf(url, sizeof url, "%s/binary", argv[1]);
  snprintf(out, sizeof out, "%spost.bin", argv[2]);
  Check(post("", 0, "", "", url, "a=1", out) == 0, "QelUrlPostData returns 0");
  Check(FileIs(out, binary, 259), "the post's reply is stored byte for byte");

  /* The multipart replies are stored in the runtime's text mode. */
  snprintf(attachment, sizeof attachment, "%sattachment.txt", argv[2]);
  {
    FILE* file = fopen(attachment, "wb");
    fputs("attached\n", file);
    fclose(file);
  }
  snprintf(url, sizeof url, "%s/text", argv[1]);
  snprintf(out, sizeof out, "%supload.txt", argv[2]);
  {
    char parameters[] = "x=1&y=2";
    Check(upload("", 0, "", "", url, parameters, "f", attachment, out) == 0,
          "QelUrlPostDataAndFile returns 0");
    Check(strcmp(parameters, "x=1") == 0, "the parameter string reads as its first pair");
  }
  Check(FileIs(out, "a\r\nb\r\r\n", 7), "the upload's reply is stored in text mode");
  snprintf(out, sizeof out, "%ssend.txt", argv[2]);
  Check(message("", 0, "", "", url, "d", "m", "p", "de", "te", "tm", "k", attachment, out) == 0,
        "QelUrlSendMsgAndFile returns 0");
  Check(FileIs(out, "a\r\nb\r\r\n", 7), "the message's reply is stored in text mode");

  /* The download lands beside the output file, the server's name cut at
   * backslashes, slashes and a drive. */
  {
    const char* served[4] = {"name=report.pdf", "name=dir%5Csub%5Cr1.pdf", "name=..%2Fr2.pdf",
                             "name=C%3Ar3.pdf"};
    const char* saved[4] = {"report.pdf", "r1.pdf", "r2.pdf", "r3.pdf"};
    snprintf(url, sizeof url, "%s/download", argv[1]);
    snprintf(out, sizeof out, "%sout.txt", argv[2]);
    for (i = 0; i < 4; ++i) {
      char what[128];
      snprintf(what, sizeof what, "QelUrlDownloadKT saves %s", saved[i]);
      Check(download("", 0, "", "", url, served[i], out) == 0, what);
      snprintf(expected, sizeof expected, "%s%s", argv[2], saved[i]);
      Check(FileIs(out, expected, (long)strlen(expected)), "the output file holds its path");
      Check(FileIs(expected, binary, 259), "and the file holds the body");
    }
  }

  snprintf(url, sizeof url, "%s/binary", argv[1]);
  snprintf(out, sizeof out, "%smissing\\out.txt", argv[2]);
  Check(post("", 0, "", "", url, "a=1", out) == -1, "an output file in a missing folder gives -1");
  snprintf(out, sizeof out, "%srefused.txt", argv[2]);
  Check(download("", 0, "", "", "http://127.0.0.1:1/", "", out) == 7,
        "a refused connection gives 7");

  /* A value in the ANSI code page reaches the server as its bytes: the
   * Windows-1252 "citt\xe0" ends in the single byte 0xE0. */
  snprintf(url, sizeof url, "%s/echo", argv[1]);
  snprintf(out, sizeof out, "%secho.txt", argv[2]);
  Check(post("", 0, "", "", url, "v=citt\xe0", out) == 0,
        "QelUrlPostData of a Windows-1252 value returns 0");
  Check(FileIs(out, "v=citt\xe0", 7), "the server echoes the value byte for byte");

  /* HTTPS goes through Schannel. Windows refuses the self-signed certificate
   * with 60; Wine's Schannel verifies no certificate, so there the call must
   * complete through it with the reply intact. */
  snprintf(url, sizeof url, "%s/binary", argv[4]);
  snprintf(out, sizeof out, "%stls.bin", argv[2]);
  {
    int under_wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != NULL;
    INT32 result = post("", 0, "", "", url, "a=1", out);
    printf("HTTPS to a self-signed certificate: %d%s\n", (int)result,
           under_wine ? " (under Wine)" : "");
    if (under_wine)
      Check(result == 0 && FileIs(out, binary, 259),
            "HTTPS through Wine's Schannel completes with the reply intact");
    else
      Check(result == 60, "HTTPS to a self-signed certificate gives 60");
  }
  FreeLibrary(library);
  printf("%d failures\n", failures);
  return failures;
}
