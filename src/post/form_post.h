// The transfer both multipart operations make once their text parts are
// built.
#ifndef ZELTOURL_POST_FORM_POST_H
#define ZELTOURL_POST_FORM_POST_H

#include "frame/form.h"
#include "frame/transfer.h"

namespace zeltourl {

// Posts the form with the file at attachment as its last part, named field,
// and stores the reply in text mode, each LF as CR LF. An attachment that is
// the response file itself gives kFileError before anything is opened; one
// that can't be read or is not a regular file gives CURLE_READ_ERROR with
// nothing sent, and so does one that ends before the size it had when it
// was opened, at once.
TransferResult PostForm(const ProxySettings& proxy, const char* url, Form form, const char* field,
                        const char* attachment, const char* response_path);

}  // namespace zeltourl

#endif
