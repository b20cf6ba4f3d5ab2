// What a running client's pages show, read as the desktop's screen readers read it: through the
// accessibility bus (AT-SPI), without any help from the client. The client needs its
// accessibility bridge on (NO_AT_BRIDGE unset or not "1") and a session bus. Test thread only.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct PageDocument {
    std::string title;                  // the document's title
    std::vector<std::string> headings;  // the texts of its headings, in order
};

// The web documents that the windows of process `pid` show now; empty while none is exposed.
std::vector<PageDocument> page_documents_of(int pid);

}  // namespace testing_support
