// The client's web-process extension: loaded by WebKit into every web process of the client.
//
// For each document of a web view's main frame (never a sub-frame) whose URL belongs to one of
// the application origins that the client hands over at start-up, it installs the hidden
// object `__ATRIUM_EXT__` that the framework's page script takes over at document start:
//   doc                     the document's random token;
//   invoke(cmd, body, cb)   sends a page call to the client (body: JSON text or bytes) and calls
//                           cb(ok, jsonText) with the answer, which comes on the document's link;
//                           a body longer than any call may have (PageCallLimits.h) is answered
//                           at once, before it is copied, and never reaches the client; a large
//                           one goes in a sealed memory file that the client maps;
//   setReceiver(fn)         fn(kind, channel, data) receives what the client sends to the page:
//                           kind 1 an ArrayBuffer for a channel, kind 2 a text for the bridge.
// Page-bound messages arrive on a socket of the document's own (see PageLinkProtocol.h); large
// ones are copied from a shared slot into an ArrayBuffer owned by the page's engine that is
// reused for the slot, so it stays valid while the page's handler runs.
//
// The main frame of an application document never leaves the application: while the engine acts
// on a decision of the client to let a navigation outside the origins go on (see
// kNavigationGoesOn), the document's unloading is cancelled before the engine begins the load,
// whichever frame started it, so its running requests go on; a decision for an application
// address lets it go, whatever other frames did before. A load that begins all the same (a server's
// redirect out of the application) is refused before its request leaves the web process, and no
// ping leaves for an address outside the application. Everything here runs on the web process's
// main thread.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../include/platform/PageCallLimits.h"
#include "../PageLinkProtocol.h"

namespace {

namespace pl = platform::linux_x11::page_link;

constexpr guint kBinaryKind = 1;
constexpr guint kTextKind = 2;

struct Slot {
    const std::uint8_t* map = nullptr;
    std::size_t capacity = 0;
    JSCValue* buffer = nullptr;  // the engine-owned ArrayBuffer handed to the page
    std::size_t length = 0;      // its byte length
};

// One document of a page's main frame, with its link to the client.
struct Document {
    std::string token;
    guint64 page_id = 0;
    WebKitWebPage* page = nullptr;  // outlives the document (cleared by a weak reference)
    JSCContext* context = nullptr;  // owned reference
    JSCValue* receiver = nullptr;   // owned reference, set by the page's bridge
    int fd = -1;
    guint watch = 0;
    std::array<Slot, pl::kSlots> slots{};
    guint32 last_call = 0;               // the number of the document's last call
    std::map<guint32, JSCValue*> calls;  // the callbacks of calls not answered yet (owned)
    JSCValue* length_of = nullptr;       // (s) => s.length, made at the first call (owned)

    ~Document() {
        for (auto& [number, callback] : calls) g_object_unref(callback);
        if (length_of) g_object_unref(length_of);
        if (watch) g_source_remove(watch);
        if (fd >= 0) close(fd);
        for (auto& slot : slots) {
            if (slot.map) munmap(const_cast<std::uint8_t*>(slot.map), slot.capacity);
            if (slot.buffer) g_object_unref(slot.buffer);
        }
        if (receiver) g_object_unref(receiver);
        if (context) g_object_unref(context);
    }
};

// The origins whose documents get a link. Set once, before any document.
std::vector<std::string>& app_origins() {
    static auto* origins = new std::vector<std::string>();
    return *origins;
}

bool is_app_document(const char* uri) {
    if (!uri) return false;
    for (const auto& origin : app_origins())
        if (pl::url_has_origin(uri, origin)) return true;
    return false;
}

// The client's word on the last navigation it let go on (kNavigationGoesOn), by page id, with
// when it came: it counts only while the engine acts on that decision, which comes right after
// it. Another decision replaces it; a frame other than the main frame that starts loading its
// address, or shows it, took it; the main frame's unload check takes it.
struct LastNavigation {
    std::string url;
    bool leaves = false;
    gint64 since = 0;
};
constexpr gint64 kNavigationWordLifetime = 10 * G_USEC_PER_SEC;

std::map<guint64, LastNavigation>& last_navigations() {
    static auto* pages = new std::map<guint64, LastNavigation>();
    return *pages;
}

// A frame other than the main frame has started loading `url` or shows it: a navigation that
// the client let go there was that frame's.
void frame_went_to(guint64 page_id, const char* url) {
    auto it = last_navigations().find(page_id);
    if (it != last_navigations().end() && url && it->second.url == url)
        last_navigations().erase(it);
}

// Never destroyed: the web process may end while its pages still hold documents.
std::map<guint64, std::unique_ptr<Document>>& documents() {
    static auto* docs = new std::map<guint64, std::unique_ptr<Document>>();
    return *docs;
}

// Identifies a document from JavaScript functions and pending calls, which may outlive it.
struct DocumentKey {
    guint64 page_id;
    std::string token;
};

Document* find(const DocumentKey& key) {
    auto it = documents().find(key.page_id);
    if (it == documents().end() || it->second->token != key.token) return nullptr;
    return it->second.get();
}

std::string random_token() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {  // getrandom cannot fail for 16 bytes; keep a token anyway
        for (auto& b : bytes) b = static_cast<std::uint8_t>(g_random_int());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

void call_receiver(Document& doc, guint kind, guint channel, JSCValue* data) {
    if (!doc.receiver) return;
    JSCValue* result = jsc_value_function_call(doc.receiver, G_TYPE_UINT, kind, G_TYPE_UINT,
                                               channel, JSC_TYPE_VALUE, data, G_TYPE_NONE);
    if (result) g_object_unref(result);
    if (jsc_context_get_exception(doc.context)) jsc_context_clear_exception(doc.context);
}

// A fresh engine-owned ArrayBuffer holding a copy of `bytes`.
JSCValue* new_array_buffer(JSCContext* context, const std::uint8_t* bytes, std::size_t length) {
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, length);
    JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
    g_object_unref(array);
    if (length) {
        gsize size = 0;
        void* data = jsc_value_array_buffer_get_data(buffer, &size);
        if (data && size >= length) std::memcpy(data, bytes, length);
    }
    return buffer;
}

JSCValue* new_text(JSCContext* context, const std::uint8_t* bytes, std::size_t length) {
    GBytes* gbytes = g_bytes_new(bytes, length);
    JSCValue* text = jsc_value_new_string_from_bytes(context, gbytes);
    g_bytes_unref(gbytes);
    return text;
}

void send_slot_free(Document& doc, std::uint32_t slot) {
    pl::Header header;
    header.kind = static_cast<std::uint32_t>(pl::Kind::SlotFree);
    header.slot = slot;
    // The client's reader drains the socket continuously; a full buffer only delays us.
    for (int tries = 0; tries < 1000; ++tries) {
        ssize_t n = send(doc.fd, &header, sizeof header, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof header)) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        g_usleep(100);
    }
}

bool map_slot(Slot& slot, int fd, std::size_t capacity) {
    void* map = mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    if (slot.map) munmap(const_cast<std::uint8_t*>(slot.map), slot.capacity);
    slot.map = static_cast<const std::uint8_t*>(map);
    slot.capacity = capacity;
    return true;
}

// Calls the callback of the document's call `number` with its answer: '1' (success) or '0',
// then the JSON text. An answer to no pending call is dropped.
void answer_call(Document& doc, guint32 number, const std::uint8_t* bytes, std::size_t length) {
    auto it = doc.calls.find(number);
    if (it == doc.calls.end() || length == 0) return;
    JSCValue* callback = it->second;
    doc.calls.erase(it);
    const gboolean ok = bytes[0] == '1';
    const std::string text(reinterpret_cast<const char*>(bytes) + 1, length - 1);
    JSCValue* r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text.c_str(),
                                          G_TYPE_NONE);
    if (r) g_object_unref(r);
    if (jsc_context_get_exception(doc.context)) jsc_context_clear_exception(doc.context);
    g_object_unref(callback);
}

// Handles one datagram; false when the link is broken.
bool handle_datagram(Document& doc, const pl::Header& header, const std::uint8_t* inline_bytes,
                     std::size_t inline_length, int fd) {
    const auto kind = static_cast<pl::Kind>(header.kind);
    if (kind != pl::Kind::Binary && kind != pl::Kind::Text && kind != pl::Kind::Reply) {
        if (fd >= 0) close(fd);
        return true;
    }
    if (header.slot == pl::kNoSlot) {
        if (fd >= 0) close(fd);
        if (header.length != inline_length) return false;
        if (kind == pl::Kind::Reply) {
            answer_call(doc, header.channel, inline_bytes, inline_length);
            return true;
        }
        JSCValue* data = kind == pl::Kind::Binary
                             ? new_array_buffer(doc.context, inline_bytes, inline_length)
                             : new_text(doc.context, inline_bytes, inline_length);
        call_receiver(doc, kind == pl::Kind::Binary ? kBinaryKind : kTextKind, header.channel,
                      data);
        g_object_unref(data);
        return true;
    }
    if (header.slot >= pl::kSlots) {
        if (fd >= 0) close(fd);
        return false;
    }
    Slot& slot = doc.slots[header.slot];
    if (header.flags & pl::kFlagNewMemory) {
        bool mapped = fd >= 0 && map_slot(slot, fd, header.capacity);
        if (fd >= 0) close(fd);
        if (!mapped) return false;
    } else if (fd >= 0) {
        close(fd);
    }
    if (!slot.map || header.length > slot.capacity) return false;
    const auto length = static_cast<std::size_t>(header.length);
    if (kind == pl::Kind::Binary) {
        if (!slot.buffer || slot.length != length) {
            if (slot.buffer) g_object_unref(slot.buffer);
            JSCValue* array = jsc_value_new_typed_array(doc.context, JSC_TYPED_ARRAY_UINT8, length);
            slot.buffer = jsc_value_typed_array_get_buffer(array);
            g_object_unref(array);
            slot.length = length;
        }
        gsize size = 0;
        void* data = jsc_value_array_buffer_get_data(slot.buffer, &size);
        if (data && size >= length && length) std::memcpy(data, slot.map, length);
        JSCValue* buffer = slot.buffer;
        g_object_ref(buffer);  // the handler may replace the receiver and drop the document
        call_receiver(doc, kBinaryKind, header.channel, buffer);
        g_object_unref(buffer);
    } else if (kind == pl::Kind::Reply) {
        answer_call(doc, header.channel, slot.map, length);
    } else {
        JSCValue* text = new_text(doc.context, slot.map, length);
        call_receiver(doc, kTextKind, header.channel, text);
        g_object_unref(text);
    }
    send_slot_free(doc, header.slot);
    return true;
}

gboolean on_link_readable(gint fd, GIOCondition condition, gpointer data) {
    auto* key = static_cast<DocumentKey*>(data);
    Document* doc = find(*key);
    if (!doc || doc->fd != fd) return G_SOURCE_REMOVE;
    static std::uint8_t buffer[pl::kMaxDatagram];
    for (;;) {
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n <= 0) {
            doc->watch = 0;
            return G_SOURCE_REMOVE;  // the client closed the link
        }
        int received_fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                std::memcpy(&received_fd, CMSG_DATA(c), sizeof(int));
            }
        }
        if (static_cast<std::size_t>(n) < sizeof(pl::Header) || (msg.msg_flags & MSG_TRUNC)) {
            if (received_fd >= 0) close(received_fd);
            continue;
        }
        pl::Header header;
        std::memcpy(&header, buffer, sizeof header);
        const std::string token = doc->token;
        bool ok = handle_datagram(*doc, header, buffer + sizeof header,
                                  static_cast<std::size_t>(n) - sizeof header, received_fd);
        doc = find(*key);  // the page's handler may have replaced the document
        if (!doc || doc->fd != fd) return G_SOURCE_REMOVE;
        if (!ok) {
            doc->watch = 0;
            shutdown(fd, SHUT_RDWR);
            return G_SOURCE_REMOVE;
        }
    }
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        doc->watch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// The length of the page's text `text` in UTF-16 units, read without copying it: its UTF-8 form
// is at least as long.
std::size_t text_length(Document& doc, JSCValue* text) {
    if (!doc.length_of) doc.length_of = jsc_context_evaluate(doc.context, "(s) => s.length", -1);
    JSCValue* length = jsc_value_function_call(doc.length_of, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return units > 0 ? static_cast<std::size_t>(units) : 0;
}

// A memory file holding `length` bytes of `data`, sealed so that nobody changes it any more;
// -1 when the system refused.
int sealed_file_with(const void* data, std::size_t length) {
    const int fd = memfd_create("atrium-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const auto* at = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, at + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != length ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Answers a page call at once with the error `json` (JSON text), without sending it.
void refuse_at_once(Document& doc, JSCValue* callback, const std::string& json) {
    JSCValue* r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, FALSE, G_TYPE_STRING,
                                          json.c_str(), G_TYPE_NONE);
    if (r) g_object_unref(r);
    if (jsc_context_get_exception(doc.context)) jsc_context_clear_exception(doc.context);
}

// A page call: sent to the client unless its body is longer than any call may have, or its
// command's name is not plain text, which are answered here before the body is copied.
void js_invoke(GPtrArray* args, gpointer data) {
    auto* key = static_cast<DocumentKey*>(data);
    Document* doc = find(*key);
    if (!doc || args->len < 3) return;
    auto* command = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
    auto* body = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
    auto* callback = static_cast<JSCValue*>(g_ptr_array_index(args, 2));
    if (!jsc_value_is_string(command) || !jsc_value_is_function(callback)) return;

    // The name's every byte, where a C string would end at its first NUL.
    GBytes* name_bytes = jsc_value_to_string_as_bytes(command);
    gsize name_length = 0;
    const auto* name_data = static_cast<const char*>(g_bytes_get_data(name_bytes, &name_length));
    if (!platform::is_plain_command_name({name_data ? name_data : "", name_length})) {
        g_bytes_unref(name_bytes);
        refuse_at_once(*doc, callback, platform::command_name_not_plain_text_json());
        return;
    }
    // GVariant strings must be UTF-8.
    char* name = g_utf8_make_valid(name_data ? name_data : "", static_cast<gssize>(name_length));
    g_bytes_unref(name_bytes);
    char* json = nullptr;
    const void* bytes = nullptr;
    gsize length = 0;
    gboolean is_bytes = FALSE;
    bool too_long = false;
    if (jsc_value_is_typed_array(body)) {
        length = jsc_value_typed_array_get_size(body);
        too_long = length > platform::kMaxCallBody;
        if (!too_long) bytes = jsc_value_typed_array_get_data(body, nullptr);
        is_bytes = TRUE;
    } else if (jsc_value_is_array_buffer(body)) {
        length = jsc_value_array_buffer_get_size(body);
        too_long = length > platform::kMaxCallBody;
        if (!too_long) bytes = jsc_value_array_buffer_get_data(body, nullptr);
        is_bytes = TRUE;
    } else if (jsc_value_is_string(body) && text_length(*doc, body) > platform::kMaxCallBody) {
        too_long = true;
    } else {
        json = jsc_value_to_string(body);
        if (!json) json = g_strdup("null");
        too_long = std::strlen(json) > platform::kMaxCallBody;
        if (!too_long && !g_utf8_validate(json, -1, nullptr)) {
            char* valid = g_utf8_make_valid(json, -1);
            g_free(json);
            json = valid;
        }
    }
    if (too_long) {
        g_free(json);
        const std::string error = platform::body_too_long_json(name);
        g_free(name);
        refuse_at_once(*doc, callback, error);
        return;
    }
    // A large body goes in a memory file of its own, which the client maps: the client's main
    // thread then never copies it.
    const void* body_data = is_bytes ? bytes : json;
    const gsize body_length = is_bytes ? length : (json ? std::strlen(json) : 0);
    int file = -1;
    if (body_length > platform::kMappedCallBody) {
        file = sealed_file_with(body_data, body_length);
        if (file < 0) {
            g_free(json);
            g_free(name);
            refuse_at_once(*doc, callback, "\"the call's body could not be handed over\"");
            return;
        }
        g_free(json);
        json = nullptr;
        length = 0;
    }
    GVariant* payload = g_variant_new_fixed_array(
        G_VARIANT_TYPE_BYTE, length && file < 0 ? bytes : "", file < 0 ? length : 0, 1);
    const guint32 number = ++doc->last_call;
    // The text is handed over, not copied.
    GVariant* text = g_variant_new_take_string(json ? json : g_strdup(""));
    GVariant* params =
        g_variant_new("(ssu@sb@ay)", doc->token.c_str(), name, number, text, is_bytes, payload);
    g_free(name);
    doc->calls[number] = JSC_VALUE(g_object_ref(callback));
    // No reply: the answer comes on the document's link.
    WebKitUserMessage* message = nullptr;
    if (file >= 0) {
        GUnixFDList* fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, file, nullptr);
        close(file);
        message = webkit_user_message_new_with_fd_list(pl::kInvokeMessage, params, fds);
        g_object_unref(fds);
    } else {
        message = webkit_user_message_new(pl::kInvokeMessage, params);
    }
    webkit_web_page_send_message_to_view(doc->page, message, nullptr, nullptr, nullptr);
}

void js_set_receiver(JSCValue* receiver, gpointer data) {
    auto* key = static_cast<DocumentKey*>(data);
    Document* doc = find(*key);
    if (!doc || !jsc_value_is_function(receiver)) return;
    if (doc->receiver) g_object_unref(doc->receiver);
    doc->receiver = JSC_VALUE(g_object_ref(receiver));
}

void delete_key(gpointer data) {
    delete static_cast<DocumentKey*>(data);
}

void forget_page(gpointer data, GObject*) {
    documents().erase(GPOINTER_TO_SIZE(data));
    last_navigations().erase(GPOINTER_TO_SIZE(data));
}

// The script world of the unload guard: the page's scripts cannot reach its listener.
WebKitScriptWorld* unload_guard_world() {
    static WebKitScriptWorld* world = webkit_script_world_new_with_name("atrium-unload");
    return world;
}

// Whether the page's main frame, starting to unload, is going to an address outside the
// origins: it unloads while the engine acts on the decision the client's last word was about,
// and that word says it leaves. The word is taken either way.
gboolean js_leaving_the_application(gpointer data) {
    auto it = last_navigations().find(GPOINTER_TO_SIZE(data));
    if (it == last_navigations().end()) return FALSE;
    const bool leaving =
        it->second.leaves && g_get_monotonic_time() - it->second.since < kNavigationWordLifetime;
    last_navigations().erase(it);
    return leaving;
}

// The main frame's application document refuses to unload for a navigation that the client let
// go on to an address outside the origins (see kNavigationGoesOn). The client answers the
// confirmation that follows with "stay".
void add_unload_guard(WebKitFrame* frame, guint64 page_id) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, unload_guard_world());
    JSCValue* leaving =
        jsc_value_new_function(context, nullptr, G_CALLBACK(js_leaving_the_application),
                               GSIZE_TO_POINTER(page_id), nullptr, G_TYPE_BOOLEAN, 0);
    jsc_context_set_value(context, "leavingTheApplication", leaving);
    g_object_unref(leaving);
    const std::string source = std::string(R"((() => {
  const leaving = leavingTheApplication;
  delete globalThis.leavingTheApplication;
  addEventListener("beforeunload", (event) => {
    if (!leaving()) return;
    event.preventDefault();
    event.returnValue = ")") + pl::kRefusedUnloadText +
                               R"(";
  });
})();)";
    JSCValue* result = jsc_context_evaluate(context, source.c_str(), -1);
    if (result) g_object_unref(result);
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    g_object_unref(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    const guint64 page_id = webkit_web_page_get_id(page);
    if (!webkit_frame_is_main_frame(frame)) {
        frame_went_to(page_id, webkit_frame_get_uri(frame));
        return;
    }
    documents().erase(page_id);  // the previous document's link closes with it
    if (!is_app_document(webkit_frame_get_uri(frame))) return;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    auto doc = std::make_unique<Document>();
    doc->token = random_token();
    doc->page_id = page_id;
    doc->page = page;
    doc->context = webkit_frame_get_js_context_for_script_world(frame, world);
    doc->fd = fds[0];
    JSCContext* context = doc->context;

    JSCValue* ext = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* token = jsc_value_new_string(context, doc->token.c_str());
    jsc_value_object_define_property_data(ext, "doc", JSC_VALUE_PROPERTY_ENUMERABLE, token);
    g_object_unref(token);
    JSCValue* invoke = jsc_value_new_function_variadic(context, "invoke", G_CALLBACK(js_invoke),
                                                       new DocumentKey{page_id, doc->token},
                                                       delete_key, G_TYPE_NONE);
    jsc_value_object_define_property_data(ext, "invoke", JSC_VALUE_PROPERTY_ENUMERABLE, invoke);
    g_object_unref(invoke);
    JSCValue* set_receiver = jsc_value_new_function(
        context, "setReceiver", G_CALLBACK(js_set_receiver), new DocumentKey{page_id, doc->token},
        delete_key, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    jsc_value_object_define_property_data(ext, "setReceiver", JSC_VALUE_PROPERTY_ENUMERABLE,
                                          set_receiver);
    g_object_unref(set_receiver);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, "__ATRIUM_EXT__", JSC_VALUE_PROPERTY_CONFIGURABLE,
                                          ext);
    g_object_unref(global);
    g_object_unref(ext);

    doc->watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, doc->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        on_link_readable, new DocumentKey{page_id, doc->token}, delete_key);

    GUnixFDList* fd_list = g_unix_fd_list_new();
    g_unix_fd_list_append(fd_list, fds[1], nullptr);
    close(fds[1]);
    char* uri =
        g_utf8_make_valid(webkit_frame_get_uri(frame) ? webkit_frame_get_uri(frame) : "", -1);
    GVariant* params = g_variant_new(pl::kDocumentSignature, doc->token.c_str(), uri);
    g_free(uri);
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(pl::kDocumentMessage, params, fd_list);
    g_object_unref(fd_list);
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);

    if (!g_object_get_data(G_OBJECT(page), "atrium-watched")) {
        g_object_set_data(G_OBJECT(page), "atrium-watched", GINT_TO_POINTER(1));
        g_object_weak_ref(G_OBJECT(page), forget_page, GSIZE_TO_POINTER(page_id));
    }
    documents()[page_id] = std::move(doc);
    add_unload_guard(frame, page_id);
}

// Whether `request` is a hyperlink's ping (the engine's report that a link was followed).
bool is_ping(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (!headers) return false;
    const char* type = soup_message_headers_get_one(headers, "Content-Type");
    return soup_message_headers_get_one(headers, "Ping-To") ||
           (type && g_ascii_strncasecmp(type, "text/ping", 9) == 0);
}

// The page's URI becomes the main frame's new address as soon as that frame starts to load it
// (or the address it is redirected from). A main-frame load outside the origins gets here only
// when nothing refused it before it began (a server's redirect): it is refused before its
// request is sent. Frames load what their own rules let them. A ping leaves only for an address
// of the application, and only for a link to one: the engine sends it when the link is followed,
// before any frame's navigation is decided, and a link that leaves the application may be one the
// main frame refuses.
gboolean keep_main_frame_within_origins(WebKitWebPage* page, WebKitURIRequest* request,
                                        WebKitURIResponse* redirected_from, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return FALSE;
    if (is_ping(request)) {
        SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
        if (!is_app_document(uri) ||
            !is_app_document(soup_message_headers_get_one(headers, "Ping-To")))
            webkit_uri_request_set_uri(request, pl::kRefusedAddress);
        return FALSE;
    }
    const char* page_uri = webkit_web_page_get_uri(page);
    const char* loading = redirected_from ? webkit_uri_response_get_uri(redirected_from) : uri;
    if (!page_uri || g_strcmp0(loading, page_uri) != 0) {
        if (!redirected_from) frame_went_to(webkit_web_page_get_id(page), uri);
        return FALSE;
    }
    if (is_app_document(uri)) return FALSE;
    webkit_uri_request_set_uri(request, pl::kRefusedAddress);
    return FALSE;
}

// The client's word that a navigation goes on (kNavigationGoesOn).
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (g_strcmp0(webkit_user_message_get_name(message), pl::kNavigationGoesOn) != 0 || !params ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE(pl::kNavigationGoesOnSignature)))
        return FALSE;
    const char* url = nullptr;
    gboolean leaves = FALSE;
    g_variant_get(params, "(&sb)", &url, &leaves);
    last_navigations()[webkit_web_page_get_id(page)] = {url, leaves != FALSE,
                                                        g_get_monotonic_time()};
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(keep_main_frame_within_origins), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
    auto* variant = const_cast<GVariant*>(data);
    if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE(pl::kInitSignature)))
        return;  // a client of another build: stay out of its pages
    guint32 version = 0;
    GVariantIter* origins = nullptr;
    g_variant_get(variant, pl::kInitSignature, &version, &origins);
    const char* origin = nullptr;
    while (g_variant_iter_next(origins, "&s", &origin)) app_origins().emplace_back(origin);
    g_variant_iter_free(origins);
    if (version != pl::kProtocolVersion) return;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
