// The wire format between the client and its web-process extension.
//
// Per document of a web view's main frame, the extension makes a SOCK_SEQPACKET socket pair
// and hands one end to the client in the user message kDocumentMessage (with the document's
// token and URL). The client sends page-bound messages on it: small ones inline in the
// datagram, large ones through one of kSlots shared-memory slots (a sealed memfd per slot,
// passed with SCM_RIGHTS the first time and whenever the slot grows). The extension copies a
// slot's bytes into a buffer owned by the page's JavaScript engine, runs the page's handler and
// answers kSlotFree. Page calls travel as the user message kInvokeMessage, numbered by the
// document; each is answered once on the document's socket (Kind::Reply), in order with what
// else the client sends the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::linux_x11::page_link {

// User messages (WebKitUserMessage names) and their GVariant parameters.
inline constexpr const char* kDocumentMessage = "atrium:document";  // (ss) token, url; one fd
// A call's body longer than kMappedCallBody comes instead as the message's one file descriptor:
// a memory file sealed against writing and resizing, with the json and bytes fields empty.
inline constexpr const char* kInvokeMessage =
    "atrium:invoke";  // (ssusbay) token, command, call number, json, is_bytes, bytes
inline constexpr const char* kInvokeSignature = "(ssusbay)";
inline constexpr const char* kDocumentSignature = "(ss)";

// The address a main-frame load outside the application origins is turned into by the extension
// before its request leaves the web process: no engine loads it, so the load fails and the
// document in the main frame stays.
inline constexpr const char* kRefusedAddress = "atrium-refused:";

// A navigation that the client lets go on: the engine's policy decision does not say which frame
// it is for. The client sends kNavigationGoesOn with its address, and whether it leaves the
// application, just before the decision; the web process reads the two one right after the
// other. A main frame of the application that starts to unload while the engine acts on a
// decision that leaves the application refuses to: its `beforeunload` is cancelled, with
// kRefusedUnloadText as the text of the confirmation that the client answers with "stay". A
// decision for any other frame counts for nothing once the next one comes (or a frame other than
// the main frame starts loading or shows its address, or 10 s have passed). The engine asks
// before it begins the load, so nothing is sent and the document's requests go on.
inline constexpr const char* kNavigationGoesOn = "atrium:navigation";  // (sb) address, leaves
inline constexpr const char* kNavigationGoesOnSignature = "(sb)";
inline constexpr const char* kRefusedUnloadText = "atrium: the main frame stays in the application";

// The extension's initialisation data: the protocol version and the application origins, the
// only ones whose documents get a link and the only ones the main frame may load.
inline constexpr std::uint32_t kProtocolVersion = 4;
inline constexpr const char* kInitSignature = "(uas)";

// Whether `url` (as the web engine spells it) belongs to `origin` ("scheme://host[:port]").
inline bool url_has_origin(std::string_view url, std::string_view origin) {
    if (origin.empty() || !url.starts_with(origin)) return false;
    if (url.size() == origin.size()) return true;
    const char next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

enum class Kind : std::uint32_t {
    Binary = 1,    // client -> page: bytes for channel `channel`
    Text = 2,      // client -> page: UTF-8 text for the page's bridge
    SlotFree = 3,  // page -> client: slot `slot` may be reused
    Reply = 4,     // client -> page: the answer to call `channel`: '1' (success) or '0', then JSON
};

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
// Set when the datagram carries the slot's new memory as its one file descriptor.
inline constexpr std::uint32_t kFlagNewMemory = 1;

struct Header {
    std::uint32_t kind = 0;
    std::uint32_t channel = 0;
    std::uint32_t slot = kNoSlot;  // kNoSlot: the payload follows the header in the datagram
    std::uint32_t flags = 0;
    std::uint64_t length = 0;    // payload length
    std::uint64_t capacity = 0;  // with kFlagNewMemory: the size of the slot's memory
};
static_assert(sizeof(Header) == 32);

inline constexpr std::size_t kSlots = 3;
// Payloads up to this size travel inline; larger ones through a slot.
inline constexpr std::size_t kInlineLimit = 64 * 1024;
inline constexpr std::size_t kMaxDatagram = sizeof(Header) + kInlineLimit;

}  // namespace platform::linux_x11::page_link
