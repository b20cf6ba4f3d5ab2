/*
 * Lists the web documents that one process exposes on the AT-SPI bus, each with its title and
 * heading texts. page_documents_of keeps only the desktop's applications with a matching process
 * id, and walk goes through their subtrees: once to find documents and, inside each document, once
 * more to find its headings.
 */
#include "support/PageDocuments.h"

#include <atspi/atspi.h>

namespace testing_support {
namespace {

// Walk returns once its depth passes this, so nodes down to 41 levels below the starting node are
// visited and deeper ones never are.
constexpr int kMaxDepth = 40;

std::string name_of(AtspiAccessible* node) {
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// Calls `visit` for each descendant of `node` (not `node` itself) in document order; a visit
// that answers false skips the node's own descendants.
template <typename F>
void walk(AtspiAccessible* node, F& visit, int depth = 0) {
    if (depth > kMaxDepth) return;
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        if (visit(child)) walk(child, visit, depth + 1);
        // The child's reference is dropped only after its whole subtree has been walked.
        g_object_unref(child);
    }
}

}  // namespace

std::vector<PageDocument> page_documents_of(int pid) {
    // This runs once per process; when it fails, every later call answers an empty list.
    static const bool ready = atspi_init() >= 0;
    std::vector<PageDocument> documents;
    if (!ready) return documents;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return documents;
    auto find_documents = [&](AtspiAccessible* node) {
        if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_DOCUMENT_WEB) return true;
        PageDocument document{name_of(node), {}};
        auto find_headings = [&](AtspiAccessible* inner) {
            if (atspi_accessible_get_role(inner, nullptr) != ATSPI_ROLE_HEADING) return true;
            document.headings.push_back(name_of(inner));
            return false;
        };
        walk(node, find_headings);
        documents.push_back(std::move(document));
        // Answering false keeps the outer walk out of the document, so a document nested inside
        // another one is not listed on its own.
        return false;
    };
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid)
            walk(app, find_documents);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return documents;
}

}  // namespace testing_support
