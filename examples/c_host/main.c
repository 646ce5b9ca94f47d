/* Calls all four operations against a running zeltourl-server:
 *   c_host http://127.0.0.1:PORT FOLDER FILE_TO_SEND FILE_ON_THE_SERVER
 * The replies go to FOLDER; the exit status is 0 when every call returned 0. */
#include <ZELTOurl.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void Report(const char* operation, int32_t result, const char* out) {
  char reply[512] = "";
  FILE* file = fopen(out, "rb");
  if (file != NULL) {
    size_t got = fread(reply, 1, sizeof reply - 1, file);
    reply[got] = '\0';
    fclose(file);
  }
  printf("%-22s result %d\n%s\n", operation, (int)result, reply);
  if (result != 0) {
    ++failures;
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: c_host BASE_URL FOLDER FILE_TO_SEND FILE_ON_THE_SERVER\n");
    return 2;
  }
  const char* base = argv[1];
  char url[1024];
  char out[1024];
  char download[1024];
  /* Split in place by QelUrlPostDataAndFile, so it lives in a writable array. */
  char parameters[] = "lang=c&note=from+the+C+host";

  snprintf(url, sizeof url, "%s/echo", base);
  snprintf(out, sizeof out, "%s/post.txt", argv[2]);
  Report("QelUrlPostData", QelUrlPostData("", 0, "", "", url, "host=c&value=%41", out), out);

  snprintf(url, sizeof url, "%s/upload", base);
  snprintf(out, sizeof out, "%s/upload.txt", argv[2]);
  Report("QelUrlPostDataAndFile",
         QelUrlPostDataAndFile("", 0, "", "", url, parameters, "document", argv[3], out), out);
  printf("sParameters afterwards: %s\n", parameters);

  snprintf(url, sizeof url, "%s/message", base);
  snprintf(out, sizeof out, "%s/send.txt", argv[2]);
  Report("QelUrlSendMsgAndFile",
         QelUrlSendMsgAndFile("", 0, "", "", url, "office", "c-host", "42", "2027-05-01", "general",
                              "notice", "k1", argv[3], out),
         out);

  snprintf(url, sizeof url, "%s/download", base);
  snprintf(out, sizeof out, "%s/download.txt", argv[2]);
  snprintf(download, sizeof download, "file=%s", argv[4]);
  Report("QelUrlDownloadKT", QelUrlDownloadKT("", 0, "", "", url, download, out), out);
  return failures == 0 ? 0 : 1;
}
