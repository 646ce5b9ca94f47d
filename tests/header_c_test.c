/* The header is plain C and the shared library answers through it: a null
 * argument is refused before anything is touched. */
#include <stdio.h>

#include "ZELTOurl.h"

int main(void) {
  const int32_t result = QelUrlPostData("", 0, "", "", "http://127.0.0.1:1/", NULL, "unused");
  if (result != 43) {
    fprintf(stderr, "QelUrlPostData with a null argument returned %d\n", (int)result);
    return 1;
  }
  return 0;
}
