// The transfer both multipart operations make once their form is built.
#ifndef ZELTOURL_POST_FORM_POST_H
#define ZELTOURL_POST_FORM_POST_H

#include "frame/form.h"
#include "frame/transfer.h"

namespace zeltourl {

// Posts the form, whose file part is attachment, and stores the reply in
// text mode, each LF as CR LF. An attachment that is the response file
// itself gives kFileError before anything is opened; one that is not a
// regular file gives CURLE_READ_ERROR with nothing sent.
TransferResult PostForm(const ProxySettings& proxy, const char* url, Form form,
                        const char* attachment, const char* response_path);

}  // namespace zeltourl

#endif
