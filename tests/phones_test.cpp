// The phone map: reading phones.txt, gaps filled from the bottom, saving, serials the file cannot hold.
#include "phones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace fs = std::filesystem;
using phones::PhoneMap;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Entries = std::vector<std::pair<std::string, std::uint8_t>>;

// Takes the pairs by value and moves them straight into the entries, so a test can set up lists
// such as two serials on one slot without going through remember.
PhoneMap map_of(Entries entries) { return PhoneMap{std::move(entries)}; }

// Goes through a real file, so that load's own reading is part of what is tested. The folder goes
// when the function returns, after the map has been read, and the map must hold everything it
// needs by then.
PhoneMap load_text(const std::string& text) {
    TempDir dir;
    write_file(dir / "phones.txt", text);
    return PhoneMap::load(dir / "phones.txt");
}

}  // namespace

TEST(phones, reads_only_well_formed_lines) {
    struct Case {
        const char* what;
        std::string text;
        Entries want;
    };
    // A string of its own, joined with + below, because a hex escape takes all hex digits that
    // follow it: \xBF written directly before the A of a serial would be read as one longer
    // escape.
    const std::string bom = "\xEF\xBB\xBF";
    // The range check is on the value and not on the number of digits: 007 gives 7, while 8 and
    // 300 drop their line. A malformed line costs that line alone, but one byte of invalid UTF-8
    // empties the whole map, good lines included. C0 AF is a two-byte form of the slash, ED A0 80
    // would be U+D800, and E2 82 lacks the third byte of its sequence.
    const Case cases[] = {
        {"empty file", "", {}},
        {"plain line", "A 3\n", {{"A", 3}}},
        {"last line without a line feed", "A 3\nB 4", {{"A", 3}, {"B", 4}}},
        {"carriage return and line feed", "A 3\r\nB 4\r\n", {{"A", 3}, {"B", 4}}},
        {"slot with a plus", "A +5\n", {{"A", 5}}},
        {"slot with leading zeros", "A 007\nB 0000000000000000000000001\n", {{"A", 7}, {"B", 1}}},
        {"two spaces", "A  3\n", {}},
        {"trailing space", "A 3 \n", {}},
        {"tab instead of the space", "A\t3\n", {}},
        {"empty serial", " 3\n", {}},
        {"empty slot", "A \n", {}},
        {"lone plus", "A +\n", {}},
        {"negative slot", "A -1\n", {}},
        {"slot 8", "A 8\n", {}},
        {"slot 300", "A 300\n", {}},
        {"slot followed by a letter", "A 3x\n", {}},
        {"two plus signs", "A ++3\n", {}},
        {"final carriage return without a line feed", "A 3\r", {}},
        {"carriage return inside the serial stays", "A\rB 3\n", {{"A\rB", 3}}},
        {"blank lines", "\n\nA 1\n\n", {{"A", 1}}},
        {"byte-order mark stays in the serial", bom + "A 1\n", {{bom + "A", 1}}},
        {"non-ASCII serial", "t\xC3\xA9l\xC3\xA9phone 2\n", {{"t\xC3\xA9l\xC3\xA9phone", 2}}},
        {"first line of a serial wins", "A 1\nB 2\nA 5\n", {{"A", 1}, {"B", 2}}},
        {"two serials with one slot both keep it", "A 2\nB 2\n", {{"A", 2}, {"B", 2}}},
        {"bad lines between good ones", "A 0\nbad\nB 9\nC 1\n", {{"A", 0}, {"C", 1}}},
        {"invalid UTF-8 anywhere empties the map", "A 1\n\xFF 2\n", {}},
        {"overlong UTF-8", "\xC0\xAF 2\n", {}},
        {"UTF-16 surrogate in UTF-8", "\xED\xA0\x80 2\n", {}},
        {"truncated UTF-8 at the end", "A 1\n\xE2\x82", {}},
    };
    // The entries are compared as a list, so the order of the lines in the file is checked as
    // well.
    for (const auto& c : cases) EXPECT_EQ(load_text(c.text).entries, c.want) << c.what;
}

TEST(phones, missing_or_unreadable_file_gives_an_empty_map) {
    TempDir dir;
    EXPECT_TRUE(PhoneMap::load(dir / "phones.txt").entries.empty());
    // Here the path exists but cannot be read as a file, which is a different failure from the
    // absent name above. load gives no error for either.
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(PhoneMap::load(dir / "folder").entries.empty());
}

// slot_for gives a known serial its own slot, else the lowest of 0 to 7 that no entry holds, else
// nothing. With A on 0 and B on 2, a new serial gets 1. With A and B both on 0 and C on 1, it gets
// 2.
TEST(phones, slot_for_keeps_known_slots_and_fills_gaps_from_the_bottom) {
    const Entries all_eight = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3},
                               {"e", 4}, {"f", 5}, {"g", 6}, {"h", 7}};
    struct Case {
        const char* what;
        Entries entries;
        std::string serial;
        // Left out of a row, this is an empty optional, which stands for no free slot and differs
        // from slot 0.
        std::optional<std::uint8_t> want;
    };
    const Case cases[] = {
        {.what = "first phone", .entries = {}, .serial = "new", .want = 0},
        {.what = "known phone", .entries = {{"A", 3}}, .serial = "A", .want = 3},
        {.what = "new phone beside a known one", .entries = {{"A", 3}}, .serial = "new", .want = 0},
        {.what = "gap filled from the bottom", .entries = {{"A", 0}, {"B", 2}}, .serial = "new", .want = 1},
        {.what = "serials compared case-sensitively", .entries = {{"abc", 0}}, .serial = "ABC", .want = 1},
        {.what = "all eight held: a new phone gets none", .entries = all_eight, .serial = "new"},
        {.what = "all eight held: a known phone keeps its slot",
         .entries = all_eight,
         .serial = "e",
         .want = 4},
        {.what = "shared slot counts as held once",
         .entries = {{"A", 0}, {"B", 0}, {"C", 1}},
         .serial = "new",
         .want = 2},
    };
    for (const auto& c : cases) EXPECT_EQ(map_of(c.entries).slot_for(c.serial), c.want) << c.what;
}

TEST(phones, remember_adds_only_new_serials) {
    PhoneMap map = map_of({{"A", 3}});
    // A known serial is refused whatever slot comes with it: A keeps 3 although 5 is offered.
    EXPECT_FALSE(map.remember("A", 5));
    EXPECT_TRUE(map.remember("B", 0));
    EXPECT_FALSE(map.remember("B", 0));
    EXPECT_FALSE(map.remember("C", 8)) << "a slot out of range is never stored";
    EXPECT_EQ(map.entries, (Entries{{"A", 3}, {"B", 0}}));
    EXPECT_EQ(map.slot_for("A"), 3);
}

TEST(phones, to_txt_writes_one_line_per_pair) {
    EXPECT_EQ(PhoneMap{}.to_txt(), "");
    // The lines follow the order of the entries and are not sorted by slot: 0, 7 and 2 come out as
    // they went in.
    EXPECT_EQ(map_of({{"R58M12", 0}, {"00008101-001A", 7}, {"emulator-5554", 2}}).to_txt(),
              "R58M12 0\n00008101-001A 7\nemulator-5554 2\n");
}

TEST(phones, save_creates_the_folder_and_writes_the_whole_map) {
    TempDir dir;
    // Neither data nor velmora exists yet, so save has two levels of folders to make.
    const auto path = dir / "data" / "velmora" / "phones.txt";
    PhoneMap map;
    // The two calls belong together: slot_for chooses a slot without storing it, remember stores
    // it. The dereference relies on a free slot, which an empty map has.
    ASSERT_TRUE(map.remember("first", *map.slot_for("first")));
    ASSERT_TRUE(map.save(path).has_value());
    EXPECT_EQ(read_file(path), "first 0\n");

    // Rewritten whole, not appended; nothing but the file is left in the folder.
    ASSERT_TRUE(map.remember("second", *map.slot_for("second")));
    ASSERT_TRUE(map.save(path).has_value());
    EXPECT_EQ(read_file(path), "first 0\nsecond 1\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
    EXPECT_EQ(PhoneMap::load(path), map);

    // The file gets the usual permissions, as any file this user creates.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // umask hands out the old mask only while setting a new one, hence the two calls above, the
    // second of which puts the old value back. With a mask of 022 the mode expected below is 0644.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(phones, save_drops_repeated_serials_of_the_file) {
    TempDir dir;
    const auto path = dir / "phones.txt";
    // A repeated serial, a line without a slot and a loose spelling of 4. After load and save the
    // first A remains, junk is gone and +04 has become 4.
    write_file(path, "A 1\nA 2\r\njunk\nB +04\n");
    PhoneMap map = PhoneMap::load(path);
    ASSERT_TRUE(map.save(path).has_value());
    EXPECT_EQ(read_file(path), "A 1\nB 4\n");
}

TEST(phones, serials_the_file_cannot_hold_keep_their_slot_for_the_run_only) {
    struct Case {
        const char* what;
        std::string serial;
        bool kept;
    };
    const Case cases[] = {
        {"letters and digits", "R58M12", true},
        {"a UDID", "00008101-001A2B3C0E88001E", true},
        {"punctuation", "emulator-5554:x_y.z", true},
        {"non-ASCII text", "t\u00e9l\u00e9phone", true},
        {"empty", "", false},
        {"a space", "odd serial", false},
        {"a tab", "a\tb", false},
        {"a line feed", "a\nB 3", false},
        {"a carriage return at the end", "a\r", false},
        {"another control character", "a\x1b[2J", false},
        {"delete", "a\x7f", false},
        {"not UTF-8", "a\xff", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "phones.txt";
        EXPECT_EQ(PhoneMap::can_keep(c.serial), c.kept) << c.what;
        PhoneMap map;
        ASSERT_TRUE(map.remember("A", 0));
        // remember accepts a serial that can_keep refuses, because the phone needs its slot while
        // the program runs.
        ASSERT_TRUE(map.remember(c.serial, 1)) << c.what;
        // A pair behind the odd one shows that save leaves out that one line and still writes the
        // rest.
        ASSERT_TRUE(map.remember("C", 2));
        EXPECT_EQ(map.slot_for(c.serial), 1) << c.what << ": its slot holds for the run";
        EXPECT_EQ(map.slot_for("new"), 3) << c.what;
        ASSERT_TRUE(map.save(path).has_value()) << c.what;

        // The file reads back as it was written, whatever the odd serial holds.
        PhoneMap next = PhoneMap::load(path);
        if (c.kept) {
            EXPECT_EQ(next, map) << c.what;
        } else {
            EXPECT_EQ(read_file(path), "A 0\nC 2\n") << c.what;
            EXPECT_EQ(next.entries, (Entries{{"A", 0}, {"C", 2}})) << c.what;
            // Without the odd serial, slot 1 is the gap between A on 0 and C on 2. The serial gets
            // 1 again by filling that gap, not because it was remembered.
            EXPECT_EQ(next.slot_for(c.serial), 1) << c.what << ": new at the next start";
        }
    }
}

TEST(phones, save_failure_is_reported_and_leaves_no_stray_file) {
    TempDir dir;
    const PhoneMap map = map_of({{"A", 0}});

    // The folder cannot be made: a file is in its way.
    write_file(dir / "blocker", "x");
    auto blocked = map.save(dir / "blocker" / "phones.txt");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Not a directory");

    // The file cannot be replaced: a folder with content sits at its path.
    write_file(dir / "data" / "phones.txt" / "inside", "x");
    // The file written inside has made phones.txt a folder that is not empty. The wording of this
    // error is left open; it just has to be there.
    auto refused = map.save(dir / "data" / "phones.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator{}), 1);
}
