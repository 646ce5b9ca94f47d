/*
 * ZELTOurl: blocking HTTP exchanges with a web server, through libcurl.
 *
 * Every operation takes the proxy settings first (host, port, user, password;
 * an empty host means no proxy, port 0 means libcurl's default port, an empty
 * user means no proxy authentication), makes one transfer and leaves the
 * server's reply in the file named by sFileOut.
 *
 * Result of every operation:
 *   0                    the transfer ran and libcurl reported success; the
 *                        HTTP status is not examined (a 404 page is a reply)
 *   ZELTOURL_FILE_ERROR  a local file could not be opened or written
 *   any positive value   libcurl's CURLcode, unchanged; among them
 *                        2  (CURLE_FAILED_INIT) no transfer handle
 *                        23 (CURLE_WRITE_ERROR) the reply could not be stored
 *                        43 (CURLE_BAD_FUNCTION_ARGUMENT) a null string
 *
 * Strings are NUL-terminated, never null; "" means "not given". The library
 * keeps none of them after the call returns.
 */
#ifndef ZELTOURL_H
#define ZELTOURL_H

#include <stdint.h>

/* 32-bit Windows: WINAPI (__stdcall), the convention .NET, Visual Basic and
 * Delphi expect. 64-bit Windows has a single calling convention. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZELTOURL_CALL __stdcall
#define ZELTOURL_API
#elif defined(_WIN32)
#define ZELTOURL_CALL
#define ZELTOURL_API
#else
#define ZELTOURL_CALL
#define ZELTOURL_API __attribute__((visibility("default")))
#endif

#define ZELTOURL_FILE_ERROR (-1)

#ifdef __cplusplus
extern "C" {
#endif

/* Posts sParameters, already URL-encoded, as the request body and stores the
 * reply body byte for byte in sFileOut. */
ZELTOURL_API int32_t ZELTOURL_CALL QelUrlPostData(const char* sProxy, int32_t lProxyPort,
                                                  const char* sProxyUser,
                                                  const char* sProxyPassword, const char* sUrl,
                                                  const char* sParameters, const char* sFileOut);

/* Sends a multipart/form-data message of seven text fields ("dest", "mitt",
 * "prot", "dataelez", "tipoelez", "tipomess", "key") and the file sUpload as
 * the part "upload"; the reply is stored in text mode (LF as CR LF). */
ZELTOURL_API int32_t ZELTOURL_CALL QelUrlSendMsgAndFile(
    const char* sProxy, int32_t lProxyPort, const char* sProxyUser, const char* sProxyPassword,
    const char* sUrl, const char* sDest, const char* sMitt, const char* sProt,
    const char* sDataElez, const char* sTipoElez, const char* sTipoMess, const char* sKey,
    const char* sUpload, const char* sFileOut);

/* Uploads the file sFilePath as the part sFileName, after one text part for
 * each name=value pair of sParameters. sParameters is split in place: after
 * the call it reads as its first pair. The reply is stored in text mode. */
ZELTOURL_API int32_t ZELTOURL_CALL
QelUrlPostDataAndFile(const char* sProxy, int32_t lProxyPort, const char* sProxyUser,
                      const char* sProxyPassword, const char* sUrl, char* sParameters,
                      const char* sFileName, const char* sFilePath, const char* sFileOut);

/* Posts sParameters and saves the reply body under the file name the server
 * gives, in the folder of sFileOut; sFileOut then holds that file's path. */
ZELTOURL_API int32_t ZELTOURL_CALL QelUrlDownloadKT(const char* sProxy, int32_t lProxyPort,
                                                    const char* sProxyUser,
                                                    const char* sProxyPassword, const char* sUrl,
                                                    const char* sParameters, const char* sFileOut);

#ifdef __cplusplus
}
#endif

#endif /* ZELTOURL_H */
