#include "engine/net/SourceUrl.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "tests/engine/net/NetTestSupport.h"

namespace {

using engine::NoAddress;
using engine::SourceKind;
using net_test::Ip;

struct UrlCase {
    const char* name;
    const char* url;
    bool ok = true;
    SourceKind kind = SourceKind::None;
    std::string host = {};
    int32_t port = 0;
    uint32_t address = NoAddress;
    int32_t extra = 0;
    std::string path = {};  // request path (HTTP), path (FTP, tracker)
    std::string query = {};
    std::string user = {};
    std::string password = {};
    std::string file_name = {};
    size_t more_addresses = 0;
    bool resolve_failed = false;
};

class SourceUrlParse : public net_test::ScriptedResolverTest {
protected:
    void SetUp() override {
        ScriptedResolverTest::SetUp();
        Know("files.example", {Ip(127, 0, 0, 2)});
        Know("tracker.example", {Ip(127, 0, 0, 3)});
        Know("multi.example", {Ip(127, 0, 0, 4), Ip(0, 0, 0, 0), Ip(127, 0, 0, 5), Ip(127, 0, 0, 6)});
    }
};

TEST_F(SourceUrlParse, TableOfSourceForms) {
    const std::array cases = {
        UrlCase{.name = "http host and port, nothing after",
                .url = "http://files.example:8080",
                .kind = SourceKind::Http, .host = "files.example", .port = 8080,
                .address = Ip(127, 0, 0, 2), .path = "/"},
        UrlCase{.name = "http spaces and non-ASCII are encoded, the file name decoded",
                .url = "http://files.example/dir/My File \xe4\xb8\xad.bin",
                .kind = SourceKind::Http, .host = "files.example", .port = 80,
                .address = Ip(127, 0, 0, 2), .path = "/dir/My%20File%20%e4%b8%ad.bin",
                .file_name = "My File \xe4\xb8\xad.bin"},
        UrlCase{.name = "http keeps an existing escape as it is",
                .url = "http://files.example/a%41b.bin",
                .kind = SourceKind::Http, .host = "files.example", .port = 80,
                .address = Ip(127, 0, 0, 2), .path = "/a%41b.bin", .file_name = "aAb.bin"},
        UrlCase{.name = "backslashes become slashes, prefix case ignored",
                .url = "HtTp:\\\\files.example\\dir\\f.bin",
                .kind = SourceKind::Http, .host = "files.example", .port = 80,
                .address = Ip(127, 0, 0, 2), .path = "/dir/f.bin", .file_name = "f.bin"},
        UrlCase{.name = "http dotted host needs no lookup and reads short forms",
                .url = "http://10.1/x.bin",
                .kind = SourceKind::Http, .host = "10.1", .port = 80,
                .address = Ip(10, 1, 0, 0), .path = "/x.bin", .file_name = "x.bin"},
        UrlCase{.name = "dotted host without a valid address parses with none",
                .url = "http://0.0.0.0/x.bin",
                .kind = SourceKind::Http, .host = "0.0.0.0", .port = 80,
                .address = NoAddress, .path = "/x.bin", .file_name = "x.bin"},
        UrlCase{.name = "several addresses: the first is taken, valid others stay listed",
                .url = "http://multi.example/x.bin",
                .kind = SourceKind::Http, .host = "multi.example", .port = 80,
                .address = Ip(127, 0, 0, 4), .path = "/x.bin", .file_name = "x.bin",
                .more_addresses = 2},
        UrlCase{.name = "unresolvable host fails and is marked",
                .url = "http://nowhere.example/x.bin", .ok = false,
                .kind = SourceKind::Http, .host = "nowhere.example", .port = 80,
                .address = NoAddress, .path = "/x.bin", .file_name = "x.bin", .resolve_failed = true},
        UrlCase{.name = "ftp without login or port is anonymous on 21",
                .url = "ftp://files.example/file.bin",
                .kind = SourceKind::Ftp, .host = "files.example", .port = 21,
                .address = Ip(127, 0, 0, 2), .path = "/file.bin", .user = "anonymous",
                .password = "tidewell@users.invalid", .file_name = "file.bin"},
        UrlCase{.name = "ftp with user, password and port",
                .url = "ftp://u:p@files.example:2121/a/b.iso",
                .kind = SourceKind::Ftp, .host = "files.example", .port = 2121,
                .address = Ip(127, 0, 0, 2), .path = "/a/b.iso", .user = "u", .password = "p",
                .file_name = "b.iso"},
        UrlCase{.name = "ftp login without password",
                .url = "ftp://bob@files.example",
                .kind = SourceKind::Ftp, .host = "files.example", .port = 21,
                .address = Ip(127, 0, 0, 2), .path = "/", .user = "bob", .password = ""},
        UrlCase{.name = "ftp escapes are decoded after the split: %20 is a space, %40 in a login",
                .url = "ftp://u%40x:p%3Aw@files.example/My%20File.bin",
                .kind = SourceKind::Ftp, .host = "files.example", .port = 21,
                .address = Ip(127, 0, 0, 2), .path = "/My File.bin", .user = "u@x",
                .password = "p:w", .file_name = "My File.bin"},
        UrlCase{.name = "ftp cut escape ends the text",
                .url = "ftp://files.example/a%4",
                .kind = SourceKind::Ftp, .host = "files.example", .port = 21,
                .address = Ip(127, 0, 0, 2), .path = "/a", .user = "anonymous",
                .password = "tidewell@users.invalid", .file_name = "a"},
        UrlCase{.name = "ftp escape decoding to NUL ends the text",
                .url = "ftp://files.example/a%zzb.bin",
                .kind = SourceKind::Ftp, .host = "files.example", .port = 21,
                .address = Ip(127, 0, 0, 2), .path = "/a", .user = "anonymous",
                .password = "tidewell@users.invalid", .file_name = "a"},
        // Login and path go out as command arguments: a decoded line break
        // would start a command of the URL's choosing.
        UrlCase{.name = "ftp user decoding to CR LF is refused",
                .url = "ftp://u%0D%0ADELE%20x:p@files.example/f.bin", .ok = false},
        UrlCase{.name = "ftp password decoding to LF is refused",
                .url = "ftp://u:p%0Aquit@files.example/f.bin", .ok = false},
        UrlCase{.name = "ftp path decoding to CR is refused",
                .url = "ftp://files.example/f.bin%0Dquit", .ok = false},
        UrlCase{.name = "udp tracker with port and path",
                .url = "tracker://udp://tracker.example:6969/announce",
                .kind = SourceKind::Tracker, .host = "tracker.example", .port = 6969,
                .address = Ip(127, 0, 0, 3), .extra = 0, .path = "/announce"},
        UrlCase{.name = "http tracker without port, with query",
                .url = "tracker://http://tracker.example/announce?a=1",
                .kind = SourceKind::Tracker, .host = "tracker.example", .port = 80,
                .address = Ip(127, 0, 0, 3), .extra = 1, .path = "/announce", .query = "a=1"},
        UrlCase{.name = "tcp tracker ending after host and port",
                .url = "tracker://tcp://tracker.example:2710",
                .kind = SourceKind::Tracker, .host = "tracker.example", .port = 2710,
                .address = Ip(127, 0, 0, 3), .extra = 1, .path = "/"},
        UrlCase{.name = "tracker with unknown scheme", .url = "tracker://wss://tracker.example/announce",
                .ok = false},
        UrlCase{.name = "tracker without scheme", .url = "tracker://tracker.example/announce", .ok = false},
        UrlCase{.name = "btnode address and port",
                .url = "btnode://1.2.3.4:6881",
                .kind = SourceKind::BitTorrentPeer, .port = 6881, .address = Ip(1, 2, 3, 4)},
        UrlCase{.name = "btnode without port keeps the candidate's",
                .url = "btnode://1.2.3.4",
                .kind = SourceKind::BitTorrentPeer, .port = 1234, .address = Ip(1, 2, 3, 4)},
        UrlCase{.name = "btnode with a bad address", .url = "btnode://example:1",
                .kind = SourceKind::BitTorrentPeer, .port = 1, .address = NoAddress},
        UrlCase{.name = "https is not a source form", .url = "https://files.example/x", .ok = false},
        UrlCase{.name = "magnet is not a source form", .url = "magnet:?xt=urn:btih:00", .ok = false},
        UrlCase{.name = "empty text", .url = "", .ok = false},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        engine::TSourceFields fields;
        fields.port = 1234;
        engine::TSourceInfo info;
        ASSERT_EQ(engine::ParseSourceUrl(c.url, fields, info), c.ok);
        EXPECT_EQ(fields.resolve_failed != 0, c.resolve_failed);
        if (c.kind == SourceKind::None) continue;
        EXPECT_EQ(fields.kind, c.kind);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(fields.port, c.port);
        EXPECT_EQ(fields.address, c.address);
        EXPECT_EQ(fields.has_address != 0, c.ok);
        EXPECT_EQ(fields.extra, c.extra);
        const std::string& path = c.kind == SourceKind::Http ? info.request_path : info.path;
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(info.query, c.query);
        EXPECT_EQ(info.user, c.user);
        EXPECT_EQ(info.password, c.password);
        EXPECT_EQ(info.file_name, c.file_name);
        EXPECT_EQ(info.addresses.size(), c.more_addresses);
    }
}

TEST_F(SourceUrlParse, BtNodeAndDottedHostsNeverAskTheResolver) {
    engine::TSourceFields fields;
    engine::TSourceInfo info;
    ASSERT_TRUE(engine::ParseSourceUrl("btnode://nohost.example:1", fields, info));
    ASSERT_TRUE(engine::ParseSourceUrl("http://192.168.1.1/x", fields, info));
    EXPECT_EQ(Asked("nohost.example"), 0);
    EXPECT_EQ(Asked("192.168.1.1"), 0);
}

TEST(SourceUrlPercent, EncodeAndDecodeTables) {
    struct Case {
        const char* name;
        std::string in;
        std::string encoded;
        std::string decoded;
    };
    const std::array cases = {
        Case{"plain text unchanged", "abc/def?x=1", "abc/def?x=1", "abc/def?x=1"},
        Case{"space and plus", "a b+c", "a%20b+c", "a b+c"},
        Case{"controls and DEL", std::string("\x01\t\x7f", 3), "%01%09%7f", std::string("\x01\t\x7f", 3)},
        Case{"high bytes lowercase hex", "\xe4\xb8\xad", "%e4%b8%ad", "\xe4\xb8\xad"},
        Case{"escapes either case", "%4a%4A%zz", "%4a%4A%zz", "JJ"},
        Case{"non-hex digit counts as zero", "%g1", "%g1", "\x01"},
        Case{"short escape at the end", "ab%4", "ab%4", "ab"},
        Case{"lone percent at the end", "ab%", "ab%", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::PercentEncodeUrl(c.in), c.encoded);
        EXPECT_EQ(engine::PercentDecodeUrl(c.in), c.decoded);
    }
}

TEST(SourceUrlPercent, LongTextsAreCutAtTheBufferSizeWithoutHalfEscapes) {
    const std::string spaces(5000, ' ');
    const std::string encoded = engine::PercentEncodeUrl(spaces);
    EXPECT_LE(encoded.size(), engine::UrlTextLimit);
    EXPECT_EQ(encoded.size() % 3, 0u);
    EXPECT_EQ(engine::PercentDecodeUrl(std::string(5000, 'a')).size(), engine::UrlTextLimit);
}

TEST(SourceUrlDotted, ParseDottedAddressTable) {
    struct Case {
        const char* text;
        uint32_t host_order;
    };
    const std::array cases = {
        Case{"1.2.3.4", 0x01020304u},
        Case{"1.2.3.4:6881", 0x01020304u},
        Case{"10.1", 0x0A010000u},
        Case{"192.168.0.1", 0xC0A80001u},
        Case{"", NoAddress},
        Case{"0.0.0.0", NoAddress},
        Case{"abc", NoAddress},
        Case{"256.1.1.1", NoAddress},
        Case{"1.2.3.4.5", 0x01020304u},
        Case{"99999999999.1", NoAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engine::ParseDottedAddress(c.text), c.host_order);
    }
}

TEST(SourceUrlDotted, PrivateAddressTable) {
    struct Case {
        uint32_t address;
        bool is_private;
    };
    const std::array cases = {
        Case{Ip(0, 1, 2, 3), true},      Case{Ip(6, 255, 0, 1), true},    Case{Ip(7, 0, 0, 1), false},
        Case{Ip(10, 9, 8, 7), true},     Case{Ip(127, 0, 0, 1), true},    Case{Ip(172, 15, 0, 1), false},
        Case{Ip(172, 16, 0, 1), true},   Case{Ip(172, 31, 255, 1), true}, Case{Ip(172, 32, 0, 1), false},
        Case{Ip(192, 168, 3, 4), true},  Case{Ip(192, 169, 0, 1), false}, Case{Ip(169, 254, 1, 1), true},
        Case{Ip(169, 253, 1, 1), false}, Case{Ip(8, 8, 8, 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(engine::DottedText(c.address));
        EXPECT_EQ(engine::IsPrivateAddress(c.address), c.is_private);
    }
}

}  // namespace
