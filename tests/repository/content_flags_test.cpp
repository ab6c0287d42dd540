// Content flags: the `.kez_config` loader with its messages, the default file, the pattern-list match and the masks
// of changelists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_Project.h"
#include "Runtime/Format.h"
#include "log_capture.h"
#include "test_support.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// Fixture that points a workspace at a fresh temporary folder, so each test writes its own
// `.kez_config` and reads the resulting flags and log lines back. The log is captured for the
// whole test and keeps growing until cleared, so a test that checks for an empty or exact log
// covers every load it has made.
class Content_Flags : public testing::Test {
protected:
    void SetUp() override { workspace_.path = dir_.path(); }

    // Returns a reference into the workspace, so a test can also change a loaded flag to find out
    // whether a later load parsed the file again.
    std::vector<Kez_Content_Flag> &flags() { return workspace_.ws_file_db.content_flags; }
    std::string config_path() const { return dir_.path() + ".kez_config"; }
    // Writes `.kez_config` and loads it into a fresh file table.
    bool load(const std::string &text) {
        write_file(config_path(), text);
        // The loader skips a file whose recorded info is unchanged. Clearing the record forces a
        // parse even when two texts are written in quick succession. The flags of the previous
        // load are not cleared here; the loader replaces them itself.
        workspace_.ws_file_db.config_file_info = {};
        return kez_workspace_load_config(workspace_);
    }
    // Gives the text kept in each entry: lower case, without its comment, and with the leading "!"
    // of an exception.
    std::vector<std::string> pattern_lines(const Kez_Content_Flag &flag) {
        std::vector<std::string> lines;
        for (const Kez_Path_Match_Entry &entry : flag.patterns) lines.push_back(entry.line);
        return lines;
    }

    Temp_Dir dir_;
    Log_Capture log_;
    Kez_Workspace workspace_;
};

TEST_F(Content_Flags, AbsentEmptyAndCommentOnlyFilesLoadNoFlag) {
    // No file has been written yet, and a missing file counts as a successful load without flags.
    EXPECT_TRUE(kez_workspace_load_config(workspace_));
    // The last text has an unknown key before any header. It is ignored silently and starts no
    // definition, so there is no warning about an invalid flag either.
    for (const char *text : {"", "\n\n", "# only comments\n   # and more\n", "key = value\n"}) {
        EXPECT_TRUE(load(text)) << text;
        EXPECT_TRUE(flags().empty()) << text;
    }
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(Content_Flags, ADefinitionIsReadWithKeysInAnyCase) {
    // The text uses CRLF line ends, so a stray "\r" left on a line would show up in the values and
    // patterns compared below. The blank line inside the pattern list does not end the list, and
    // "=skipped", which has nothing before its "=", adds no pattern.
    ASSERT_TRUE(load("# shared settings\r\n"
                     "[Content]\r\n"
                     "Name = Code   # keeps what follows\r\n"
                     "ICON = code\r\n"
                     "always_visible = TRUE\r\n"
                     "other = ignored\r\n"
                     "patterns\r\n"
                     "*.CPP\r\n"
                     "\r\n"
                     "name = x\r\n"
                     "!Third_Party/* # vendored\r\n"
                     "=skipped\r\n"));
    ASSERT_EQ(flags().size(), 1u);
    const Kez_Content_Flag &flag = flags()[0];
    // Ids count from 1; 0 stands for no flag and has an empty mask.
    EXPECT_EQ(flag.id, 1);
    EXPECT_EQ(flag.name, "Code   # keeps what follows");  // a value runs to the end of its line
    EXPECT_EQ(flag.icon, "code");
    EXPECT_TRUE(flag.always_visible);
    // After "patterns" a line that looks like a field is a pattern.
    EXPECT_EQ(pattern_lines(flag), (std::vector<std::string>{"*.cpp", "name = x", "!third_party/*"}));
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(Content_Flags, LoadErrorsStopAtTheirLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string good = "[content]\nicon = a\npatterns\n*.a\n";
    // A repeated field is an error even when the new value differs, and the message quotes both
    // values. In the last case the name holds an escape byte, which the message must show as the
    // four characters \x1b and not send raw to the log.
    const Case cases[] = {
        {good + "[content]\nicon = b\n[contents]\n",
         "Error loading content flags on line 7: found expected [content] but found [contents]"},
        {good + "[content]\nalways_visible = yes\n",
         "Error loading content flags on line 6: found always_visible with value 'yes' (valid values are true, 1, "
         "false and 0)"},
        {good + "[content]\nalways_visible =\n",
         "Error loading content flags on line 6: found always_visible but it has no value set"},
        {good + "[content]\nalways_visible = True\nalways_visible = 0\n",
         "Error loading content flags on line 7: found always_visible but it had already been set to true"},
        {good + "[content]\nname = b\nname = c\n",
         "Error loading content flags on line 7: found name with value 'c' but there was already a flag name set "
         "with value 'b'"},
        {good + "[content]\nicon = b\nicon = c\n",
         "Error loading content flags on line 7: found icon with value 'c' but there was already a flag icon set "
         "with value 'b'"},
        {good + "[content]\nicon = b\npatterns\n!\n",
         "Error loading content flags on line 8: invalid pattern match string"},
        {good + "[content]\nname = a\x1b[2J\nname = b\n",
         "Error loading content flags on line 7: found name with value 'b' but there was already a flag name set "
         "with value 'a\\x1b[2J'"},
    };
    for (const Case &c : cases) {
        // Without this an error logged by an earlier case could satisfy the check for this one.
        log_.clear();
        EXPECT_FALSE(load(c.text)) << c.text;
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, c.error)) << log_.text();
        // The definition accepted before the error stays; the one being read is dropped.
        ASSERT_EQ(flags().size(), 1u) << c.text;
        EXPECT_EQ(flags()[0].icon, "a");
    }
    // An empty value sets no name, so a second name is no error.
    EXPECT_TRUE(load("[content]\nname =\nname = b\npatterns\n*\n"));
    EXPECT_EQ(flags().at(0).name, "b");
}

TEST_F(Content_Flags, AlwaysVisibleValues) {
    // The icon and the pattern are there only to make the definition valid; without them it would
    // be dropped and at(0) would throw.
    for (const char *value : {"TRUE", "True", "true", "1"}) {
        ASSERT_TRUE(load(tprint("[content]\nicon = a\nalways_visible = %\npatterns\n*\n", value))) << value;
        EXPECT_TRUE(flags().at(0).always_visible) << value;
    }
    for (const char *value : {"0", "false", "FALSE"}) {
        ASSERT_TRUE(load(tprint("[content]\nicon = a\nalways_visible = %\npatterns\n*\n", value))) << value;
        EXPECT_FALSE(flags().at(0).always_visible) << value;
    }
}

TEST_F(Content_Flags, InvalidDefinitionsAreWarnedAboutAndDropped) {
    ASSERT_TRUE(load("name = first\n"           // 1: before any header: belongs to the first definition
                     "[content]\n"              // 2
                     "patterns\n"               // 3
                     "*.a\n"                    // 4
                     "[content]\n"              // 5: no name, no icon
                     "patterns\n"               // 6
                     "*.b\n"                    // 7
                     "[content]\n"              // 8: no patterns
                     "name = c\n"               // 9
                     "[content]\n"              // 10
                     "name = d\n"               // 11
                     "patterns\n"               // 12
                     "*.d\n"                    // 13
                     "[content]\n"));           // 14: empty, at the end
    ASSERT_EQ(flags().size(), 2u);
    EXPECT_EQ(flags()[0].name, "first");
    EXPECT_EQ(flags()[1].name, "d");
    // Dropped definitions use up no id: "d" is the fifth header's neighbour in the file but the
    // second flag kept, so it gets id 2.
    EXPECT_EQ(flags()[1].id, 2);
    // Comparing the whole list also proves that the two valid definitions caused no message.
    EXPECT_EQ(log_.lines,
              (std::vector<std::string>{
                  "Found a content flag on line 5 without icon nor name which is invalid, ignoring it",
                  "Found a content flag on line 8 without patterns which is invalid, ignoring it",
                  "Found a content flag on line 14 without icon nor name which is invalid, ignoring it"}));
    EXPECT_EQ(log_.levels, std::vector<Kez_Log_Level>(3, Kez_Log_Level::WARN));
}

TEST_F(Content_Flags, SixteenFlagsAtMost) {
    std::string text;
    for (int i = 1; i <= 17; i++) text += tprint("[content]\nname = flag%\npatterns\n*.f%\n", i, i);
    ASSERT_TRUE(load(text));
    // Sixteen is as many as the mask can hold, one bit for each id from 1 to 16. The surplus
    // definition is dropped with a message and the load still succeeds.
    ASSERT_EQ(flags().size(), 16u);
    for (uint8_t i = 0; i < 16; i++) EXPECT_EQ(flags()[i].id, i + 1);
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"Found a content flag on line 65 but we're already reached the "
                                                    "maximum number of 16 content flags, ignoring it"}));
}

TEST_F(Content_Flags, TheFileIsParsedAgainOnlyWhenItChanged) {
    ASSERT_TRUE(load("[content]\nicon = a\npatterns\n*.a\n"));
    // A marker that is not in the file: if the next load parsed again, this name would be lost.
    flags()[0].name = "kept in memory";
    EXPECT_TRUE(kez_workspace_load_config(workspace_));
    EXPECT_EQ(flags().at(0).name, "kept in memory");

    write_file(config_path(), "[content]\nicon = bb\npatterns\n*.b\n");
    EXPECT_TRUE(kez_workspace_load_config(workspace_));
    ASSERT_EQ(flags().size(), 1u);
    EXPECT_EQ(flags()[0].icon, "bb");

    // A file that fails to parse is recorded all the same: loading it again changes nothing and succeeds.
    write_file(config_path(), "[content]\nicon = c\npatterns\n*.c\n[content]\n[bad]\n");
    // The first definition is complete before "[bad]" stops the parse, so icon "c" stays loaded.
    // Because the file is recorded despite the error, a caller sees the failure once and not on
    // every later load.
    EXPECT_FALSE(kez_workspace_load_config(workspace_));
    EXPECT_TRUE(kez_workspace_load_config(workspace_));
    EXPECT_EQ(flags().at(0).icon, "c");

    // Removing the file must clear both the flags and the record. A record left behind would still
    // describe a file that no longer exists.
    ASSERT_EQ(std::remove(config_path().c_str()), 0);
    EXPECT_TRUE(kez_workspace_load_config(workspace_));
    EXPECT_TRUE(flags().empty());
    EXPECT_EQ(workspace_.ws_file_db.config_file_info, Kez_OS_File_Info{});
}

TEST_F(Content_Flags, AnUnreadableFileFailsTheLoad) {
    ASSERT_TRUE(load("[content]\nicon = a\npatterns\n*.a\n"));
    ASSERT_EQ(std::remove(config_path().c_str()), 0);
    // A folder with the file's name exists but cannot be read as a file. Unlike removed read
    // permission, this also fails for a user who may read everything.
    ASSERT_EQ(mkdir(config_path().c_str(), 0700), 0);
    const Kez_OS_File_Info before = workspace_.ws_file_db.config_file_info;
    log_.clear();
    EXPECT_FALSE(kez_workspace_load_config(workspace_));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to load .kez_config, even though the file exists"))
        << log_.text();
    // The old flags are gone, yet the record still describes the earlier file. This is the
    // opposite of a parse error, where the new file is recorded and the flags read so far are
    // kept.
    EXPECT_TRUE(flags().empty());
    EXPECT_EQ(workspace_.ws_file_db.config_file_info, before);
}

TEST_F(Content_Flags, PatternListsMatchWithExceptions) {
    // Builds the entries from lines in the way they would stand in the file, keeping their order,
    // since the order decides the result.
    auto patterns = [](std::vector<const char *> lines) {
        std::vector<Kez_Path_Match_Entry> entries;
        for (const char *line : lines) entries.push_back(string_match_entry_from_line_alloc(line).entry);
        return entries;
    };
    // For "art/a.png" the first entry matches and the second undoes it, so the list does not
    // match. "ui/a.png" is touched by the first entry only, and "ui/a.jpg" by neither.
    const auto png_but_art = patterns({"*.png", "!art/*"});
    EXPECT_TRUE(kez_relative_path_norm_matches("ui/a.png", png_but_art));
    EXPECT_FALSE(kez_relative_path_norm_matches("art/a.png", png_but_art));
    EXPECT_FALSE(kez_relative_path_norm_matches("ui/a.jpg", png_but_art));
    // An exact match is final; a later plain entry matches again what an exception undid.
    EXPECT_TRUE(kez_relative_path_norm_matches("art/a.png", patterns({"art/a.png", "!art/*"})));
    // Here the result goes from match to no match and back to match, one step for each entry.
    EXPECT_TRUE(kez_relative_path_norm_matches("art/a.png", patterns({"*.png", "!art/*", "*a.png"})));
    // An empty list matches nothing, which is why a flag without patterns is of no use and gets
    // dropped by the loader.
    EXPECT_FALSE(kez_relative_path_norm_matches("anything", {}));
}

TEST_F(Content_Flags, TheDefaultFile) {
    ASSERT_TRUE(kez_workspace_create_default_config(workspace_));
    const std::string text = read_file(config_path());
    // The size, the line count and the positions of the trailing blanks pin down the default text,
    // so an edit to it, even by an editor that strips blanks, has to be repeated here.
    EXPECT_EQ(text.size(), 2330u);
    std::vector<std::string> lines;
    // Only text that ends in a newline becomes a line. The file ends in two newlines, so the last
    // of the 61 lines is empty.
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    ASSERT_EQ(lines.size(), 61u);
    ASSERT_TRUE(text.ends_with("*.kts\n\n"));
    std::vector<int> ending_in_blank;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].ends_with(' ')) ending_in_blank.push_back(static_cast<int>(i + 1));
    // These numbers count from 1, whereas the indexes into `lines` below count from 0.
    EXPECT_EQ(ending_in_blank, (std::vector<int>{3, 4, 5, 8, 13, 26, 27, 28, 29}));
    EXPECT_EQ(lines[0], "# .kez_config holds configuration that is shared between the clients.");
    EXPECT_EQ(lines[16], "# [content]                    # definition of a content flag starting");
    EXPECT_EQ(lines[34], "[content]");
    EXPECT_EQ(lines[35], "icon = code");
    EXPECT_EQ(lines[39], "*.c");

    // It loads as one flag, and an existing file is left alone.
    ASSERT_TRUE(kez_workspace_load_config(workspace_));
    ASSERT_EQ(flags().size(), 1u);
    EXPECT_EQ(flags()[0].name, "code");
    EXPECT_FALSE(flags()[0].always_visible);
    // The patterns run from lines[39] to lines[59], the last line before the empty one, which
    // makes 21.
    EXPECT_EQ(flags()[0].patterns.size(), 21u);
    write_file(config_path(), "mine\n");
    // False here means that nothing was created; it is not logged as an error.
    EXPECT_FALSE(kez_workspace_create_default_config(workspace_));
    EXPECT_EQ(read_file(config_path()), "mine\n");
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(Content_Flags, ADefinitionWritesBackAsItWasRead) {
    // The first name differs from its icon only in case, while the second equals its icon. The
    // pair shows when a name has to be written.
    ASSERT_TRUE(load("[content]\nname = Code\nicon = code\nalways_visible = 1\npatterns\n*.CPP # sources\n!Vendor/*\n"
                     "[content]\nname = maps\nicon = maps\npatterns\n*.map\n"));
    String_Builder sb;
    for (const Kez_Content_Flag &flag : flags()) kez_content_flag_save(sb, flag);
    // The output is a normalized form, not a copy: "1" becomes "true", a missing always_visible is
    // written as "false", patterns are in lower case and comments are gone. A name equal to the
    // icon is left out, but "Code" beside "code" is kept because the comparison respects case. A
    // blank line closes each definition.
    EXPECT_EQ(sb.view(), "[content]\nname = Code\nicon = code\nalways_visible = true\npatterns\n*.cpp\n!vendor/*\n\n"
                         "[content]\nicon = maps\nalways_visible = false\npatterns\n*.map\n\n");
    EXPECT_EQ(kez_content_flag_name(flags()[1]), "maps");
    // Id n has bit n - 1, so 1 gives 0x0001 and 16 gives 0x8000. Ids outside 1 to 16 give 0, so
    // combining them into a mask changes nothing.
    EXPECT_EQ(kez_content_flag_id_to_mask(1), 1);
    EXPECT_EQ(kez_content_flag_id_to_mask(16), 0x8000);
    EXPECT_EQ(kez_content_flag_id_to_mask(0), 0);
    EXPECT_EQ(kez_content_flag_id_to_mask(17), 0);
}

TEST(Read_Property, KeysAndValues) {
    struct Case {
        const char *line, *key, *value;
    };
    // The line is split at its first "=", and blanks around both parts are removed. A "#" starts a
    // comment only in the key, where it also hides a later "=", as in the last case; within a
    // value it is plain text. A backslash before "#" keeps it in the key, and the backslash itself
    // stays too.
    const Case cases[] = {
        {"  name = Code  ", "name", "Code"},
        {"name=a=b", "name", "a=b"},
        {"patterns", "patterns", ""},
        {"# name = x", "", ""},
        {"=value", "", "value"},
        {"icon = code # note", "icon", "code # note"},
        {"k\\#ey = v", "k\\#ey", "v"},
        {"key # = not a value", "key", ""},
    };
    for (const Case &c : cases) {
        const Kez_Property property = read_property(c.line);
        EXPECT_EQ(property.key, c.key) << c.line;
        EXPECT_EQ(property.value, c.value) << c.line;
    }
}

// Masks computed by a client for changelists of its workspace's project.
class Content_Flag_Masks : public Content_Flags {
protected:
    void SetUp() override {
        // The override replaces the base version, so it has to be called for workspace_ to get its
        // path. The tests below use client_.workspace instead, which reads the same `.kez_config`
        // because both share dir_.
        Content_Flags::SetUp();
        client_.workspace.path = dir_.path();
        // This must equal the id of the project added below, since it is what ties the workspace
        // to that project.
        client_.workspace.project_id = 1;
        Kez_Project project;
        project.data.id = 1;
        project_ = kez_project_db_add(client_.project_db, project);
        // The order in the file fixes the bits the tests expect: code has id 1 and bit 0b001,
        // engine has id 2 and 0b010, art has id 3 and 0b100.
        write_file(config_path(), "[content]\nicon = code\npatterns\n*.cpp\n*.h\n"
                                  "[content]\nicon = engine\npatterns\nengine/*\n"
                                  "[content]\nicon = art\npatterns\n*.png\n");
        ASSERT_TRUE(kez_workspace_load_config(client_.workspace));
        ASSERT_EQ(client_.workspace.ws_file_db.content_flags.size(), 3u);
    }
    // A committed changelist whose revision adds `paths` (folders end in "/").
    Kez_Changelist committed(std::vector<std::string> paths) {
        Kez_Changelist cl;
        cl.state = Kez_Changelist_State::COMMITTED;
        for (const std::string &path : paths) {
            Kez_Asset_Change change;
            change.asset_id = kez_project_assign_asset_path(*project_, utf8_to_lower_unique(path)).asset_id;
            change.type = Kez_Asset_Change_Type::ADD;
            cl.committed_revision.changes.push_back(change);
        }
        return cl;
    }

    Kez_Client client_;
    Kez_Project *project_ = nullptr;
};

TEST_F(Content_Flag_Masks, OneChangelist) {
    Kez_Changelist folders = committed({"engine/", "engine/src/"});
    kez_client_rebuild_cl_content_flags(client_, *project_, folders);
    EXPECT_EQ(folders.content_flag_mask, 0);

    // One file matching two flags sets both.
    Kez_Changelist both = committed({"Engine/Core.cpp", "readme.txt"});
    kez_client_rebuild_cl_content_flags(client_, *project_, both);
    EXPECT_EQ(both.content_flag_mask, 0b011);

    // Each file brings one bit: the image 0b100, the text file under engine 0b010, and the header
    // 0b001 through the second pattern of its flag.
    Kez_Changelist all = committed({"ui/Icon.PNG", "engine/a.txt", "b.h"});
    all.committed_revision.changes.push_back({});  // asset id 0 is skipped
    kez_client_rebuild_cl_content_flags(client_, *project_, all);
    EXPECT_EQ(all.content_flag_mask, 0b111);

    Kez_Changelist shelved = committed({"a.cpp"});
    shelved.state = Kez_Changelist_State::SHELVED;
    // No loaded flag uses this bit. Its survival shows that a changelist that is not committed is
    // left untouched, neither recomputed to 0b001 nor reset to 0.
    shelved.content_flag_mask = 0x4000;
    kez_client_rebuild_cl_content_flags(client_, *project_, shelved);
    EXPECT_EQ(shelved.content_flag_mask, 0x4000);
}

TEST_F(Content_Flag_Masks, EveryLoadedChangelistByTheSameRule) {
    // The three entries cover a match, a folder and a shelved changelist. The last would get 0b100
    // for its image if its state were ignored.
    project_->cl_db.cls_loaded[1] = committed({"engine/core.cpp"});
    project_->cl_db.cls_loaded[2] = committed({"engine/"});
    project_->cl_db.cls_loaded[3] = committed({"a.png"});
    project_->cl_db.cls_loaded[3].state = Kez_Changelist_State::SHELVED;
    // This overload takes no changelist: it finds the project through the client's workspace and
    // updates the loaded changelists in place.
    kez_client_rebuild_cl_content_flags(client_);
    EXPECT_EQ(project_->cl_db.cls_loaded[1].content_flag_mask, 0b011);
    EXPECT_EQ(project_->cl_db.cls_loaded[2].content_flag_mask, 0);
    EXPECT_EQ(project_->cl_db.cls_loaded[3].content_flag_mask, 0);
}

} // namespace
