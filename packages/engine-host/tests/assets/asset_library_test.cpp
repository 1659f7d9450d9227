/*
 * Tests the on-disk asset library against real files in a temporary directory. An entry is a pair
 * of files in its kind's folder, a .bin with the bytes and a .json with the record, both named by
 * the SHA-256 of the id. The tests call the library and also go around it: the record helpers give
 * an entry's paths, where files are then planted, deleted or read back. Results have two layers,
 * the outer one for an I/O failure and, in load, an inner one that is empty when no acceptable
 * entry exists.
 */
#include "asset_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "asset_library_record.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tarvik_engine_host::asset_library;
using tarvik_engine_host::asset_residency::AssetKind;
using tarvik_test::TempDir;

using Bytes = std::vector<std::uint8_t>;

// Copies by the view's length, so a zero byte inside the text survives and no terminator is added.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next library call. The parent folder has to exist already.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(AssetLibraryOpen, CreatesMissingRootWithParentsAndKindFolders) {
  TempDir tmp;
  // None of these folders exists yet, and the ".." step has to be resolved by open:
  // a/b/../b/library comes back from root() as a/b/library.
  const fs::path root = tmp.path() / "a" / "b" / ".." / "b" / "library";
  auto lib = AssetLibrary::open(root);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  EXPECT_EQ((*lib)->root(), tmp.path() / "a" / "b" / "library");
  // The folder names are part of the stored layout, and the records tested below use the same
  // strings as their "kind" value.
  for (const char* name : {"nam-model", "cab-ir", "soundfont", "drum-sample"}) {
    EXPECT_TRUE(fs::is_directory((*lib)->root() / name)) << name;
  }
  // A second open over the existing folders succeeds and keeps them.
  auto again = AssetLibrary::open(root);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->kind_dir(AssetKind::CabIr), (*lib)->root() / "cab-ir");
}

TEST(AssetLibraryOpen, RefusesWithOsErrorText) {
  TempDir tmp;
  const fs::path file = tmp.path() / "file";
  write_file(file, "x");
  // A regular file stands where a parent folder is needed, so the folders cannot be created and
  // the system error text is passed on with its number.
  auto under_file = AssetLibrary::open(file / "library");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message(), "Not a directory (os error 20)");

  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  // The root itself is usable here, but a file holds the name of one kind folder. Open has to fail
  // as a whole and not return a library that lacks a kind.
  write_file(root / "soundfont", "x");
  auto blocked = AssetLibrary::open(root);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");
}

TEST(AssetLibraryIds, MintsPrefixedContentDigests) {
  const Bytes abc = bytes_of("abc");
  // The published SHA-256 test value for "abc", written out so that the expected ids do not come
  // from the code under test. The kind changes only the prefix, never the digest.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(mint_asset_content_id(AssetKind::NamModel, abc), "user-sha256:" + digest);
  EXPECT_EQ(mint_asset_content_id(AssetKind::CabIr, abc), "user-cab-sha256:" + digest);
  EXPECT_EQ(mint_asset_content_id(AssetKind::Soundfont, abc), "user-sf-sha256:" + digest);
  EXPECT_EQ(mint_asset_content_id(AssetKind::DrumSample, abc), "drum-sha256:" + digest);

  // Here "abc" is the id and not the content. File names are the digest of the id, so the same
  // three bytes lead to the same digest as above.
  const auto paths = record::entry_paths("/r", AssetKind::CabIr, "abc");
  EXPECT_EQ(paths.data, fs::path("/r/cab-ir/" + digest + ".bin"));
  EXPECT_EQ(paths.record, fs::path("/r/cab-ir/" + digest + ".json"));
  // A temporary sits beside its final file, which keeps the later rename within one folder. Its
  // name is the final name plus the process id and the write number, 7 here.
  EXPECT_EQ(record::sibling_temp(paths.record, 7, "json"),
            fs::path("/r/cab-ir/" + digest + ".json.tmp-" + std::to_string(::getpid()) + "-7"));
}

// Gives each test its own directory and a freshly opened library. Members are destroyed in reverse
// order, so lib goes before the directory object it works in.
class AssetLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AssetLibrary::open(tmp.path() / "library");
    // A fatal failure in SetUp stops the test body from running, so no test goes on with lib
    // unset.
    ASSERT_TRUE(opened.has_value());
    lib = *opened;
  }

  // Saves with a name derived from the id. ASSERT cannot be used in a function that returns a
  // value, so a failed save is recorded and a default AssetMeta is returned, which later
  // comparisons will then reject.
  AssetMeta save(const std::string& id, std::string_view data, AssetKind kind = AssetKind::NamModel,
                 MetaPairs metadata = {}) {
    const Bytes b = bytes_of(data);
    auto saved = lib->save(NewAsset{id, "Name " + id, std::move(metadata), kind}, b);
    EXPECT_TRUE(saved.has_value());
    return saved.value_or(AssetMeta{});
  }

  // Collecting into a set frees the tests from the order of the listing. Two records that carry
  // the same id count as one here.
  std::set<std::string> listed_ids(AssetKind kind) {
    auto listed = lib->list(kind);
    EXPECT_TRUE(listed.has_value());
    std::set<std::string> ids;
    for (const auto& m : listed.value_or(std::vector<AssetMeta>{})) ids.insert(m.id);
    return ids;
  }

  TempDir tmp;
  std::shared_ptr<AssetLibrary> lib;
};

TEST_F(AssetLibraryTest, SaveWritesCompactRecordAndDataThenLoadsThem) {
  // Together with the second now_ms() call below, this brackets the time stamp, so the test needs
  // no fixed clock.
  const std::uint64_t before = now_ms();
  // A zero byte, 255 and a newline would show any text conversion or string handling on the way to
  // the data file.
  const Bytes data = {0, 1, 2, 255, '\n'};
  auto saved = lib->save(NewAsset{"user-sha256:x",
                                  "Amp \"A\"\n\xC3\xA9",
                                  {{"path", "B"}, {"source", "A"}, {"path", "C"}, {"colour", "red"}},
                                  AssetKind::NamModel},
                         data);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The input has "path" twice and an unknown key. The first "path" wins (B, not C), "colour" is
  // dropped, and the order is the library's own, with "source" before "path" although it was given
  // after it.
  EXPECT_EQ(saved->metadata, (MetaPairs{{"source", "A"}, {"path", "B"}}));
  EXPECT_EQ(saved->size, 5u);
  EXPECT_GE(saved->cached_at, before);
  EXPECT_LE(saved->cached_at, now_ms());
  EXPECT_FALSE(saved->last_used_at.has_value());

  const auto paths = record::entry_paths(lib->root(), AssetKind::NamModel, "user-sha256:x");
  // The length is given explicitly because the data starts with a zero byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(slurp(paths.data), std::string("\0\1\2\xff\n", 5));
  // The record is compared byte for byte: no spaces, fixed member order, quote and newline
  // escaped, the UTF-8 letter written as it is. The unset last-used stamp has no member at all.
  EXPECT_EQ(slurp(paths.record), R"({"id":"user-sha256:x","kind":"nam-model","name":"Amp \"A\"\n)"
                                 "\xC3\xA9"
                                 R"(","source":"A","path":"B","size":5,"cachedAt":)" +
                                     std::to_string(saved->cached_at) + "}");

  auto loaded = lib->load(AssetKind::NamModel, "user-sha256:x");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->meta, *saved);
  EXPECT_EQ((*loaded)->bytes, data);

  // Another kind's folder holds nothing of it.
  auto other = lib->load(AssetKind::CabIr, "user-sha256:x");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(AssetLibraryTest, OddIdsAndEmptyOrLargeAssetsStayInsideTheKindFolder) {
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  // None of these ids could serve as a file name as it stands, but only the digest of an id
  // reaches the path. The explicit length 10 keeps the zero byte and what follows it in the id.
  // The large asset is 3 MiB plus 17 bytes, so it does not end on a round block size.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty id"},         {"../../../escape", "dots"},
      {"a/b\\c", "separators"}, {std::string("nul\0inside", 10), "nul"},
      {"empty-bytes", ""},      {"large", big},
  };
  for (const auto& [id, data] : cases) save(id, data, AssetKind::Soundfont);
  // Loading starts after all saves are done, so two ids that shared a file name would show up as
  // wrong bytes or a wrong id.
  for (const auto& [id, data] : cases) {
    auto loaded = lib->load(AssetKind::Soundfont, id);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << id;
    EXPECT_EQ((*loaded)->meta.id, id);
    EXPECT_EQ((*loaded)->bytes, bytes_of(data)) << id;
  }
  // Six entries of two files each make 12. The recursive count over the whole library and the
  // count in the one kind folder must both give 12, so nothing landed in another folder and no
  // temporary was left behind.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(lib->root())) files += e.is_regular_file() ? 1 : 0;
  std::size_t in_folder = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib->kind_dir(AssetKind::Soundfont)))
    ++in_folder;
  EXPECT_EQ(files, 2 * cases.size());
  EXPECT_EQ(in_folder, 2 * cases.size());
  std::vector<fs::path> top;
  // Looks one level above the library, where an id with "../" parts could have left a file if it
  // had been used as a path.
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<fs::path>{"library"});
  EXPECT_EQ(listed_ids(AssetKind::Soundfont).size(), cases.size());
}

TEST_F(AssetLibraryTest, ListSkipsInvalidRecordsLinksAndTemporaries) {
  // A kind folder without entries gives an empty list and not an error. The end of this test shows
  // the contrast, where the folder itself is gone.
  EXPECT_TRUE(listed_ids(AssetKind::DrumSample).empty());
  save("good", "g", AssetKind::DrumSample);
  const fs::path dir = lib->kind_dir(AssetKind::DrumSample);
  const auto good = record::entry_paths(lib->root(), AssetKind::DrumSample, "good");
  // Entries whose record is not acceptable, each with a valid data file.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"fraction", R"({"id":"fraction","kind":"drum-sample","name":"n","size":12.0,"cachedAt":1})"},
      {"exponent", R"({"id":"exponent","kind":"drum-sample","name":"n","size":1e3,"cachedAt":1})"},
      {"negative", R"({"id":"negative","kind":"drum-sample","name":"n","size":-1,"cachedAt":1})"},
      {"huge", R"({"id":"huge","kind":"drum-sample","name":"n","size":18446744073709551616,"cachedAt":1})"},
      {"other-kind", R"({"id":"other-kind","kind":"cab-ir","name":"n","size":1,"cachedAt":1})"},
      {"no-name", R"({"id":"no-name","kind":"drum-sample","size":1,"cachedAt":1})"},
      {"numeric-id", R"({"id":5,"kind":"drum-sample","name":"n","size":1,"cachedAt":1})"},
      {"no-cached", R"({"id":"no-cached","kind":"drum-sample","name":"n","size":1})"},
      {"array", R"([1,2])"},
      {"trailing", R"({"id":"trailing","kind":"drum-sample","name":"n","size":1,"cachedAt":1} x)"},
      {"bad-utf8",
       "{\"id\":\"bad-utf8\",\"kind\":\"drum-sample\",\"name\":\"\xff\",\"size\":1,\"cachedAt\":1}"},
  };
  // Each case breaks one rule. 12.0 and 1e3 are whole values but not written as integers,
  // 18446744073709551616 is 2^64 and so one more than 64 bits can hold, and the byte 0xff never
  // occurs in UTF-8. The data file is there each time, so only the record can be the cause.
  for (const auto& [id, text] : bad) {
    const auto p = record::entry_paths(lib->root(), AssetKind::DrumSample, id);
    write_file(p.data, "d");
    write_file(p.record, text);
  }
  // Links to the valid entry's files, and a record without data.
  const auto linked_record = record::entry_paths(lib->root(), AssetKind::DrumSample, "linked-record");
  fs::create_symlink(good.record, linked_record.record);
  // The linked record gets a real data file, so that missing data cannot be the reason why it is
  // skipped.
  write_file(linked_record.data, "d");
  const auto linked_data = record::entry_paths(lib->root(), AssetKind::DrumSample, "linked-data");
  // The reverse case: the record is an ordinary file with acceptable content, and only the data
  // file is a link.
  write_file(linked_data.record, slurp(good.record));
  fs::create_symlink(good.data, linked_data.data);
  const auto no_data = record::entry_paths(lib->root(), AssetKind::DrumSample, "no-data");
  write_file(no_data.record, R"({"id":"no-data","kind":"drum-sample","name":"n","size":1,"cachedAt":1})");
  // Temporaries beside a valid entry, and a record whose extra members are ignored.
  write_file(record::sibling_temp(good.record, 3, "json"), slurp(good.record));
  // Both temporaries hold the same content as the finished files, so only their names can keep
  // them out of the listing.
  write_file(record::sibling_temp(good.data, 3, "bin"), "g");
  const auto extra = record::entry_paths(lib->root(), AssetKind::DrumSample, "extra");
  write_file(extra.data, "e");
  // Optional members are treated more mildly than required ones. A number for "toneId", a negative
  // "lastUsedAt" and the unknown "colour" are dropped one by one, and the entry stays valid with
  // "gear" alone.
  write_file(extra.record,
             R"({"id":"extra","kind":"drum-sample","name":"n","toneId":7,"gear":"g","size":1,"cachedAt":2,)"
             R"("lastUsedAt":-3,"colour":"x"})");

  EXPECT_EQ(listed_ids(AssetKind::DrumSample), (std::set<std::string>{"good", "extra"}));
  for (const auto& [id, text] : bad) {
    auto loaded = lib->load(AssetKind::DrumSample, id);
    // The outer result still has a value: a record that fails the checks is reported as an absent
    // entry and not as an error.
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value()) << id;
  }
  for (const char* id : {"linked-record", "no-data"}) {
    auto loaded = lib->load(AssetKind::DrumSample, id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value()) << id;
  }
  // "linked-data"'s record carries the id "good": load goes by the path of the asked id.
  auto via_link = lib->load(AssetKind::DrumSample, "linked-data");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_FALSE(via_link->has_value());

  auto with_extra = lib->load(AssetKind::DrumSample, "extra");
  ASSERT_TRUE(with_extra.has_value() && with_extra->has_value());
  EXPECT_EQ((*with_extra)->meta.metadata, (MetaPairs{{"gear", "g"}}));
  EXPECT_FALSE((*with_extra)->meta.last_used_at.has_value());

  // Without its folder the kind cannot be read at all, and list passes on the system error instead
  // of an empty list.
  fs::remove_all(dir);
  auto gone = lib->list(AssetKind::DrumSample);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AssetLibraryTest, TouchStampsOnlyTheRecordAndSaveClearsTheStamp) {
  // Comparing the whole result with false also rules out an I/O error: touching an unknown id is a
  // normal outcome.
  EXPECT_EQ(lib->touch(AssetKind::CabIr, "missing"), false);
  const AssetMeta first = save("ir", "first", AssetKind::CabIr, {{"gear", "g"}});
  auto touched = lib->touch(AssetKind::CabIr, "ir");
  ASSERT_TRUE(touched.has_value());
  EXPECT_TRUE(*touched);
  auto after_touch = lib->load(AssetKind::CabIr, "ir");
  ASSERT_TRUE(after_touch.has_value() && after_touch->has_value());
  // The expected value is the saved one with only the stamp taken over, so a change to any other
  // field, the time of caching included, fails the comparison.
  AssetMeta expected = first;
  ASSERT_TRUE((*after_touch)->meta.last_used_at.has_value());
  // Not strictly greater, since save and touch can fall within the same millisecond.
  EXPECT_GE(*(*after_touch)->meta.last_used_at, first.cached_at);
  expected.last_used_at = (*after_touch)->meta.last_used_at;
  EXPECT_EQ((*after_touch)->meta, expected);
  EXPECT_EQ((*after_touch)->bytes, bytes_of("first"));

  // Saving under an existing id replaces both files. The new data is 7 bytes and the old was 5, so
  // stale bytes or a stale size would be noticed.
  const AssetMeta second = save("ir", "second!", AssetKind::CabIr);
  auto after_save = lib->load(AssetKind::CabIr, "ir");
  ASSERT_TRUE(after_save.has_value() && after_save->has_value());
  EXPECT_EQ((*after_save)->meta, second);
  EXPECT_FALSE((*after_save)->meta.last_used_at.has_value());
  EXPECT_GE(second.cached_at, first.cached_at);
  EXPECT_EQ((*after_save)->bytes, bytes_of("second!"));

  // A record without its data file is still touched (only the record is rewritten).
  fs::remove(record::entry_paths(lib->root(), AssetKind::CabIr, "ir").data);
  EXPECT_EQ(lib->touch(AssetKind::CabIr, "ir"), true);
}

TEST_F(AssetLibraryTest, RemoveReportsWhetherAnyFileExisted) {
  EXPECT_EQ(lib->remove(AssetKind::Soundfont, "nothing"), false);
  save("both", "b", AssetKind::Soundfont);
  EXPECT_EQ(lib->remove(AssetKind::Soundfont, "both"), true);
  const auto both = record::entry_paths(lib->root(), AssetKind::Soundfont, "both");
  EXPECT_FALSE(fs::exists(both.data));
  EXPECT_FALSE(fs::exists(both.record));
  // Half an entry is enough: with the record deleted, the data file alone still has to be removed
  // and make the answer true.
  save("data-only", "d", AssetKind::Soundfont);
  fs::remove(record::entry_paths(lib->root(), AssetKind::Soundfont, "data-only").record);
  EXPECT_EQ(lib->remove(AssetKind::Soundfont, "data-only"), true);
  EXPECT_TRUE(listed_ids(AssetKind::Soundfont).empty());
}

TEST_F(AssetLibraryTest, IngestDeduplicatesOnRecordPresence) {
  const Bytes content = bytes_of("model bytes");
  auto first = lib->ingest(NewAssetIngest{"m", {{"creator", "c"}}, AssetKind::NamModel}, content);
  ASSERT_TRUE(first.has_value());
  // The id follows from kind and content alone, so a caller can work it out before ingesting.
  EXPECT_EQ(first->id, mint_asset_content_id(AssetKind::NamModel, content));
  EXPECT_FALSE(first->deduplicated);
  // The bytes are the same, so the new name does not matter. The entry keeps the name "m" from the
  // first ingest, as the load below confirms.
  auto second = lib->ingest(NewAssetIngest{"other name", {}, AssetKind::NamModel}, content);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  EXPECT_TRUE(second->deduplicated);
  auto loaded = lib->load(AssetKind::NamModel, first->id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->meta.name, "m");

  // Deduplication stays within a kind. The same bytes as another kind get another id prefix and
  // folder, and therefore an entry of their own.
  auto as_ir = lib->ingest(NewAssetIngest{"ir", {}, AssetKind::CabIr}, content);
  ASSERT_TRUE(as_ir.has_value());
  EXPECT_FALSE(as_ir->deduplicated);
  EXPECT_NE(as_ir->id, first->id);
  EXPECT_EQ(listed_ids(AssetKind::CabIr), (std::set<std::string>{as_ir->id}));

  // A record that fails the checks still counts as present.
  const Bytes other = bytes_of("other");
  const std::string other_id = mint_asset_content_id(AssetKind::NamModel, other);
  const auto paths = record::entry_paths(lib->root(), AssetKind::NamModel, other_id);
  // The planted record is refused by load because of the size 12.0, and no data file exists beside
  // it.
  write_file(paths.record, R"({"id":"x","kind":"nam-model","name":"n","size":12.0,"cachedAt":1})");
  auto deduped = lib->ingest(NewAssetIngest{"o", {}, AssetKind::NamModel}, other);
  ASSERT_TRUE(deduped.has_value());
  // Ingest looks only for the record file and then writes nothing. A deduplicated result therefore
  // says that a record is there, not that load will return the entry.
  EXPECT_TRUE(deduped->deduplicated);
  auto absent = lib->load(AssetKind::NamModel, other_id);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(AssetLibraryTest, WriteFailuresAreReportedAndTheLibraryStaysUsable) {
  // A directory squatting on the data file's name makes the final rename fail.
  const auto paths = record::entry_paths(lib->root(), AssetKind::NamModel, "blocked");
  // The inner folder also makes the directory non-empty, so it cannot simply be replaced.
  fs::create_directories(paths.data / "inner");
  auto saved = lib->save(NewAsset{"blocked", "n", {}, AssetKind::NamModel}, bytes_of("x"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");
  // A link planted at the name a write numbered by process and counter alone would take
  // is never followed: temporaries carry a random part, and are created exclusively.
  const fs::path victim = tmp.path() / "victim";
  write_file(victim, "keep");
  const auto next = record::entry_paths(lib->root(), AssetKind::NamModel, "next");
  // The write numbers used so far: one save above took 0.
  fs::create_symlink(victim, record::sibling_temp(next.data, 1, "bin"));
  auto next_saved = lib->save(NewAsset{"next", "n", {}, AssetKind::NamModel}, bytes_of("new"));
  // The occupied name must not make the save fail either. Had the link been followed, "new" would
  // have replaced "keep" in the victim file.
  ASSERT_TRUE(next_saved.has_value()) << next_saved.error().message();
  EXPECT_EQ(slurp(victim), "keep");
  save("fine", "ok");
  // The failed save of "blocked" has left no listed entry, and the two later saves are complete.
  EXPECT_EQ(listed_ids(AssetKind::NamModel), (std::set<std::string>{"fine", "next"}));
}

TEST_F(AssetLibraryTest, OpenFinishesCommittedWritesLeftByACrash) {
  const AssetMeta old_a = save("a", "old a");
  const AssetMeta old_b = save("b", "old b");
  // What a crash leaves: both temporaries complete, the record temporary already renamed
  // to its commit marker; for "a" before any other step, for "b" after the old record's
  // removal and the data rename.
  auto stage = [&](const AssetMeta& old, std::string_view data, std::uint64_t n, bool data_renamed) {
    AssetMeta next = old;
    next.name = "new";
    // The size has to describe the new bytes: "new a!" has 6 and "old a" had 5. The caching time
    // is carried over from the old record, so a rebuilt record would differ.
    next.size = data.size();
    const auto paths = record::entry_paths(lib->root(), AssetKind::NamModel, old.id);
    write_file(record::commit_marker(paths.record, n), record::encode(next));
    if (data_renamed) {
      fs::remove(paths.record);
      // Writing to the final path gives the same state as the finished rename: new data in place,
      // no data temporary, and only the marker to hold the record.
      write_file(paths.data, data);
    } else {
      write_file(record::sibling_temp(paths.data, n, "bin"), data);
    }
    return next;
  };
  const AssetMeta new_a = stage(old_a, "new a!", 90, false);
  const AssetMeta new_b = stage(old_b, "new b!!", 91, true);
  // A failed write's leftovers are not commits and stay as they are.
  const auto c = record::entry_paths(lib->root(), AssetKind::NamModel, "c");
  // The record text is valid, but it sits under a plain temporary name. The marker's name is what
  // makes a write committed, not the content.
  write_file(record::sibling_temp(c.record, 92, "json"), record::encode(old_a));
  write_file(record::sibling_temp(c.data, 92, "bin"), "old a");

  auto reopened = AssetLibrary::open(lib->root());
  ASSERT_TRUE(reopened.has_value());
  // The literals decay to const char*, so both pairs have the same type although the texts differ
  // in length, as the braced list needs.
  for (const auto& [meta, data] : {std::pair{new_a, "new a!"}, std::pair{new_b, "new b!!"}}) {
    auto loaded = (*reopened)->load(AssetKind::NamModel, meta.id);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << meta.id;
    EXPECT_EQ((*loaded)->meta, meta);
    EXPECT_EQ((*loaded)->bytes, bytes_of(data));
  }
  // This goes through the library opened before the recovery. It sees the finished entries because
  // the listing comes from the folder.
  EXPECT_EQ(listed_ids(AssetKind::NamModel), (std::set<std::string>{"a", "b"}));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib->kind_dir(AssetKind::NamModel))) ++files;
  // Two files each for "a" and "b", plus the two leftovers of "c". Both commit markers and the
  // data temporary of "a" must be gone.
  EXPECT_EQ(files, 6u);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
