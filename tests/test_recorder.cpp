// The test server's input event recorder: the ring of the newest 256 events and its
// all-or-nothing JSON export.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/test_server.h"
#include "vnc_client.h"

namespace {

// Puts key and pointer events into a test_server_recorder and compares the JSON that take_json
// writes with text built here. Events made by key and ptr go in through the fixture's record and
// come back from export_events as a result and a text. A new fixture, and so an empty ring, is
// made for each test. Within a test the order of exports matters: a successful one empties the
// ring, while one that fails for lack of room leaves it as it was.
test_server_event key(uint32_t keysym, int32_t down) {
    return {TEST_SERVER_EVENT_KEY, keysym, down, 0, 0, 0};
}
test_server_event ptr(int32_t x, int32_t y, int32_t buttons) {
    return {TEST_SERVER_EVENT_POINTER, 0, 0, x, y, buttons};
}

struct Export {
    int result;
    std::string text;
};

// Only the first size bytes are searched for the terminator, so a missing NUL shows as '#'
// characters at the end of the text instead of a read past the buffer.
Export export_events(test_server_recorder &rec, int size) {
    std::vector<char> buf(static_cast<size_t>(size) + 16, '#');
    const int r = rec.take_json(buf.data(), size);
    return {r, std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(size)))};
}

std::string key_json(uint32_t ks, int d) {
    return "{\"t\":\"key\",\"ks\":" + std::to_string(ks) + ",\"d\":" + std::to_string(d) + "}";
}

class Recorder : public testing::Test {
   protected:
    // The leading :: is needed: inside the class this member hides the free function of the same
    // name.
    Export export_events(int size) { return ::export_events(rec, size); }
    void record(const test_server_event &ev) { rec.record(ev); }
    test_server_recorder rec;
};

// The answers for an empty ring, both before anything was recorded and after a successful export
// emptied it; the default server's export takes the same invalid arguments.
void expect_empty_answers(test_server_recorder &rec) {
    struct Case {
        int size, result;
        const char *text;
    };
    // "[]" needs three bytes with its NUL, and the result counts only the two characters. Size 2
    // has room for "[" and the NUL, size 1 for the NUL alone; both fail.
    const Case cases[] = {{1, -1, ""}, {2, -1, "["}, {3, 2, "[]"}, {4096, 2, "[]"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const Export e = export_events(rec, c.size);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.text, c.text);
    }
    // With no room even for a NUL nothing may be written, so the old contents must survive all
    // four calls.
    char untouched[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(rec.take_json(untouched, 0), -1);
    EXPECT_EQ(rec.take_json(untouched, -5), -1);
    EXPECT_EQ(vnc_test_server_get_events(untouched, 0), -1);
    EXPECT_EQ(vnc_test_server_get_events(untouched, -5), -1);
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(rec.take_json(nullptr, 100), -1);
    EXPECT_EQ(vnc_test_server_get_events(nullptr, 100), -1);
}

TEST_F(Recorder, EmptyRingBeforeAnyEventAndAfterAnExport) {
    expect_empty_answers(rec);
    record(key(1, 1));
    // The 2 is for the brackets. This export has to succeed, or the ring would not be empty for
    // the second round.
    ASSERT_EQ(export_events(100).result, static_cast<int>(key_json(1, 1).size()) + 2);
    expect_empty_answers(rec);
}

TEST_F(Recorder, KeyThenPointerExportsTheDocumentedText) {
    record(key(65293, 1));
    record(ptr(10, 20, 1));
    const Export e = export_events(256);
    EXPECT_EQ(e.text,
              "[{\"t\":\"key\",\"ks\":65293,\"d\":1},{\"t\":\"ptr\",\"x\":10,\"y\":20,\"b\":1}]");
    // 1 + 28 + 1 + 31 + 1: bracket, key object, comma, pointer object, bracket.
    EXPECT_EQ(e.result, 62);
}

TEST_F(Recorder, KeepsTheNewest256OldestFirst) {
    for (uint32_t i = 0; i < 300; ++i) {
        record(key(i, static_cast<int32_t>(i % 2)));
    }
    std::string expected = "[";
    // 300 events into 256 places push out the oldest 44, numbers 0 to 43.
    for (uint32_t i = 44; i < 300; ++i) {
        if (i != 44) expected += ",";
        expected += key_json(i, static_cast<int>(i % 2));
    }
    expected += "]";
    const Export e = export_events(20000);
    EXPECT_EQ(e.text, expected);
    EXPECT_EQ(e.result, static_cast<int>(expected.size()));
}

TEST_F(Recorder, TooSmallBufferKeepsTheRing) {
    record(key(65293, 1));
    record(ptr(10, 20, 1));
    const std::string full =
        "[{\"t\":\"key\",\"ks\":65293,\"d\":1},{\"t\":\"ptr\",\"x\":10,\"y\":20,\"b\":1}]";
    // One byte short for the NUL, cut inside the second object, and cut after the first object.
    for (int size : {62, 40, 31, 30}) {
        // A failed export still leaves a terminated prefix of size - 1 characters. Size 30 gives
        // 29: the bracket and the 28 characters of the first object.
        SCOPED_TRACE(size);
        const Export e = export_events(size);
        EXPECT_EQ(e.result, -1);
        EXPECT_EQ(e.text, full.substr(0, static_cast<size_t>(size - 1)));
    }
    // Nothing was lost, and what arrives later is appended.
    record(ptr(0, 0, 0));
    // The old text takes 62 characters and the new object 29 more plus a comma, so 92 and a NUL
    // fit in these 95 bytes.
    const Export e = export_events(63 + 32);
    EXPECT_EQ(e.text, full.substr(0, 61) + ",{\"t\":\"ptr\",\"x\":0,\"y\":0,\"b\":0}]");
    EXPECT_EQ(e.result, static_cast<int>(e.text.size()));
}

TEST_F(Recorder, FieldsPrintWithTheirSignedness) {
    // Key symbols are unsigned: printed as signed, 0x80000000 would come out as -2147483648.
    for (const test_server_event &ev :
         {key(0x80000000u, 0), key(0xFFFFFFFFu, 255), key(0, 7), ptr(65535, 0, 255)})
        record(ev);
    EXPECT_EQ(export_events(512).text,
              "[{\"t\":\"key\",\"ks\":2147483648,\"d\":0},"
              "{\"t\":\"key\",\"ks\":4294967295,\"d\":255},"
              "{\"t\":\"key\",\"ks\":0,\"d\":7},"
              "{\"t\":\"ptr\",\"x\":65535,\"y\":0,\"b\":255}]");
}

TEST_F(Recorder, LongestPossibleTextFits10242Bytes) {
    for (int i = 0; i < 300; ++i) record(ptr(65535, 65535, 255));
    // Each object is 39 characters, so 256 of them with 255 commas and two brackets make 10241;
    // the NUL needs one byte more.
    EXPECT_EQ(export_events(10241).result, -1);
    const Export e = export_events(10242);
    EXPECT_EQ(e.result, 10241);
    EXPECT_EQ(e.text.size(), 10241u);
}

// An exporter draining while events arrive sees each event whole, exactly once, in order.
TEST_F(Recorder, ConcurrentExportsSeeWholeEventsInOrder) {
    constexpr uint32_t COUNT = 20000;
    std::thread writer([this] {
        // Numbers start at 1 because last starts at 0, and both fields carry the same number so
        // that a half-written event shows as a mismatch.
        for (uint32_t i = 1; i <= COUNT; ++i) record(key(i, static_cast<int32_t>(i)));
    });
    std::vector<char> buf(10242);
    uint32_t last = 0;
    bool ordered = true;
    auto drain = [&] {
        ASSERT_GT(rec.take_json(buf.data(), static_cast<int>(buf.size())), 0);
        const char *p = buf.data();
        unsigned ks = 0;
        int d = 0;
        while ((p = std::strstr(p, "\"ks\":")) != nullptr) {
            ASSERT_EQ(std::sscanf(p, "\"ks\":%u,\"d\":%d", &ks, &d), 2);
            // A repeated or older number fails here. A gap does not, since the writer may
            // overwrite events before they are exported.
            if (ks <= last || static_cast<int>(ks) != d) ordered = false;
            last = ks;
            ++p;
        }
    };
    while (last < COUNT && ordered) drain();
    writer.join();
    // Takes what was recorded after the loop's last export. An empty ring is fine too: "[]" gives
    // 2, which is still above 0.
    drain();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, COUNT);
}

}  // namespace
