/*
 * Tests the manager that loads an XML tree, answers lookups by separated ids, and saves changes
 * back to the file. Each test writes a known tree into its own directory, and a manager has to
 * read it before lookups or changes work. Changes stay in memory until write, which applies them
 * to what the file holds by then, so several managers or processes can share one file. Where a
 * saved result matters, a second manager reads the file again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "confstore.h"
#include "fixture.h"

using tarnvale::ConfigManager;

namespace {

// Carries the awkward values the tests need: port10 beside port2 for sorting, a total that is not
// a number, one padded with spaces, a switch that is neither on nor off, and an empty leaf.
const char *const TREE = R"(<?xml version="1.0"?>
<config>
  <system><name>node7</name><fips>On</fips><debug>off</debug><odd>maybe</odd></system>
  <ports>
    <total>3</total>
    <port1><label>Router</label><speed>9600</speed></port1>
    <port2><speed>115200</speed><empty/></port2>
    <port10><speed>300</speed></port10>
  </ports>
  <users><total>x</total></users>
  <ipsec><tunnels><total> 2 </total></tunnels></ipsec>
</config>
)";

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override { path = dir.write("config.xml", TREE); }
    TempDir dir;
    std::string path;
};

TEST_F(ManagerTest, ReadsElementsSizesAndBooleans)
{
    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false)) << m.getError();
    EXPECT_EQ(m.getElement("config.system.name"), "node7");
    EXPECT_EQ(m.getElement("config.system.absent"), "");
    EXPECT_EQ(m.getElement("config.ports"), ""); // a container has no text
    EXPECT_EQ(m.getElement("other.system.name"), "");

    // The size can be asked of the list or of its total element. A missing total or one like "x"
    // counts as 0, and the spaces around 2 are ignored.
    struct {
        const char *id;
        unsigned size;
    } sizes[] = {
        {"config.ports.total", 3}, {"config.ports", 3},         {"config.users", 0},
        {"config.users.total", 0}, {"config.nothing.total", 0}, {"config.ipsec.tunnels.total", 2},
    };
    for (const auto &c : sizes)
        EXPECT_EQ(m.getSize(c.id), c.size) << c.id;

    // For fips and debug the fallback is the opposite of the expected result, so the text must
    // have decided, and "On" shows that case is ignored. "maybe" and a missing element both give
    // the fallback.
    struct {
        const char *id;
        bool fallback, expected;
    } bools[] = {
        {"config.system.fips", false, true},  {"config.system.debug", true, false},
        {"config.system.odd", true, true},    {"config.system.odd", false, false},
        {"config.system.none", true, true},   {"config.system.none", false, false},
    };
    for (const auto &c : bools)
        EXPECT_EQ(m.getBoolean(c.id, c.fallback), c.expected) << c.id << " " << c.fallback;
}

TEST_F(ManagerTest, SubElementsInByteOrderWithLeavesOnly)
{
    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    std::map<std::string, std::string> e;
    ASSERT_TRUE(m.getSubElements("config.ports", e));
    std::vector<std::pair<std::string, std::string>> got(e.begin(), e.end());
    // Sorted by bytes, port10 stands between port1 and port2: "." sorts before "0", and "1" before
    // "2". Containers are left out, but the empty leaf is listed with "".
    std::vector<std::pair<std::string, std::string>> want = {
        {"config.ports.port1.label", "Router"}, {"config.ports.port1.speed", "9600"},
        {"config.ports.port10.speed", "300"},   {"config.ports.port2.empty", ""},
        {"config.ports.port2.speed", "115200"}, {"config.ports.total", "3"},
    };
    EXPECT_EQ(got, want);

    std::map<std::string, std::string> none;
    EXPECT_FALSE(m.getSubElements("config.nothing", none));
    EXPECT_TRUE(none.empty());
}

TEST_F(ManagerTest, OtherSeparator)
{
    ConfigManager m(path, "/");
    ASSERT_TRUE(m.read(false));
    EXPECT_EQ(m.getElement("config/ports/port1/label"), "Router");
    // With "/" as separator a dot no longer splits an id, so this is one unknown name.
    EXPECT_EQ(m.getElement("config.ports.port1.label"), "");
    ASSERT_TRUE(m.setElement("config/a.b/c", "x") == false); // '.' is not a name character here
    // The separator has to be a single character. The constructor accepts a bad one, and the error
    // appears at read.
    ConfigManager bad(path, "::");
    EXPECT_FALSE(bad.read(false));
    EXPECT_NE(bad.getError().find("separator"), std::string::npos);
}

TEST_F(ManagerTest, UnreadableFilesFailWithAReason)
{
    // Each reason is a piece of text the error message must contain: the file name, or the line
    // where parsing failed.
    struct {
        const char *name;
        const char *contents; // nullptr: no file
        const char *reason;
    } cases[] = {
        {"missing.xml", nullptr, "missing.xml"},
        {"broken.xml", "<config><a></config>", "line 1"},
        {"empty.xml", "", "empty.xml"},
    };
    for (const auto &c : cases) {
        std::string p = c.contents ? dir.write(c.name, c.contents) : dir.file(c.name);
        ConfigManager m(p, ".");
        EXPECT_FALSE(m.read(false)) << c.name;
        EXPECT_FALSE(m.isLoaded());
        EXPECT_NE(m.getError().find(c.reason), std::string::npos) << m.getError();
        // Without a loaded tree changes and saves are refused, so a failed read can't lead to the
        // file being overwritten.
        EXPECT_FALSE(m.setElement("config.a", "b"));
        EXPECT_FALSE(m.write());
    }
}

TEST_F(ManagerTest, RereadKeepsOldTreeOnFailureAndDropsUnsavedChanges)
{
    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    ASSERT_TRUE(m.setElement("config.system.name", "changed"));
    EXPECT_TRUE(m.read(false)); // already loaded: nothing happens
    EXPECT_EQ(m.getElement("config.system.name"), "changed");
    // Passing true forces a new parse, which discards the unsaved name.
    EXPECT_TRUE(m.read(true));
    EXPECT_EQ(m.getElement("config.system.name"), "node7");

    // The new contents can't be parsed, so the tree loaded before has to stay in use.
    dir.write("config.xml", "<config><broken>");
    EXPECT_FALSE(m.read(true));
    EXPECT_EQ(m.getElement("config.system.name"), "node7");
}

TEST_F(ManagerTest, SetAndDeleteWithInvalidIds)
{
    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    // In turn: an empty id, an empty part in the middle, at the start and at the end, a wrong
    // root, a space in a name, and a name starting with a digit.
    for (const char *id : {"", "config..x", ".config.x", "config.x.", "other.x", "config.bad name", "config.1x"})
        EXPECT_FALSE(m.setElement(id, "v")) << "'" << id << "'";
    // The hex escape takes the b as a digit too, so the value is "a" followed by the single
    // character 0x1b, which is still a control character.
    EXPECT_FALSE(m.setElement("config.new.ctl", std::string("a\x01b")));
    EXPECT_NE(m.getError().find("control characters"), std::string::npos);
    // A refused value must not leave an element behind.
    EXPECT_EQ(m.getElement("config.new.ctl"), "");
    // The missing parents new and deep are created on the way to the leaf.
    EXPECT_TRUE(m.setElement("config.new.deep.leaf", "a=b c"));
    EXPECT_EQ(m.getElement("config.new.deep.leaf"), "a=b c");

    // Removes the element with everything below it. Its siblings keep their names, so port2 is not
    // renumbered here, unlike items removed through a list manager.
    EXPECT_TRUE(m.delElement("config.ports.port1"));
    EXPECT_EQ(m.getElement("config.ports.port1.label"), "");
    EXPECT_EQ(m.getElement("config.ports.port2.speed"), "115200");
    // Nothing is left to delete, so the second call fails; the root can't be deleted at all.
    EXPECT_FALSE(m.delElement("config.ports.port1"));
    EXPECT_FALSE(m.delElement("config"));
    ASSERT_TRUE(m.write()) << m.getError();

    ConfigManager again(path, ".");
    ASSERT_TRUE(again.read(false));
    EXPECT_EQ(again.getElement("config.new.deep.leaf"), "a=b c");
    std::map<std::string, std::string> e;
    EXPECT_FALSE(again.getSubElements("config.ports.port1", e));
}

// The inode number tells whether the file was replaced: a save with changes puts a new file in its
// place, and one without changes leaves the old file alone.
TEST_F(ManagerTest, WriteKeepsModeLeavesNoTemporaryAndSkipsUnchangedTrees)
{
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    {
        ConfigManager m(path, ".");
        ASSERT_TRUE(m.read(false));
        EXPECT_TRUE(m.write()); // nothing changed
        // Setting the value an element already has does not count as a change.
        ASSERT_TRUE(m.setElement("config.system.name", "node7")); // same value
        EXPECT_TRUE(m.write());
    }
    struct stat same;
    ASSERT_EQ(stat(path.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino);
    // Compared byte for byte, because a rewrite could alter the layout without changing any value.
    EXPECT_EQ(TempDir::read(path), TREE);

    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    ASSERT_TRUE(m.setElement("config.system.name", "node8"));
    ASSERT_TRUE(m.write()) << m.getError();
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    // The new file has to take over the mode of the one it replaces, here 0640.
    EXPECT_EQ(after.st_mode & 07777, 0640u);

    DIR *d = opendir(dir.path().c_str());
    std::vector<std::string> names;
    // Skips "." and ".." but keeps longer names starting with a dot, so a hidden temporary file
    // left behind would be found.
    while (struct dirent *entry = readdir(d))
        if (entry->d_name[0] != '.' || strlen(entry->d_name) > 2)
            names.push_back(entry->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"config.xml"});
}

TEST_F(ManagerTest, WriteReplaysOnWhatAnotherWriterSaved)
{
    // Both managers load the same old tree. b saves first, and a then adds its own change to the
    // current file instead of writing out its stale copy, which would undo b's work.
    ConfigManager a(path, ".");
    ConfigManager b(path, ".");
    ASSERT_TRUE(a.read(false));
    ASSERT_TRUE(b.read(false));
    ASSERT_TRUE(b.setElement("config.system.by_b", "1"));
    ASSERT_TRUE(b.delElement("config.ports.port10"));
    ASSERT_TRUE(b.write());
    ASSERT_TRUE(a.setElement("config.system.by_a", "1"));
    ASSERT_TRUE(a.write());
    // A now sees B's change too.
    EXPECT_EQ(a.getElement("config.system.by_b"), "1");

    ConfigManager c(path, ".");
    ASSERT_TRUE(c.read(false));
    EXPECT_EQ(c.getElement("config.system.by_a"), "1");
    EXPECT_EQ(c.getElement("config.system.by_b"), "1");
    // The deletion by b has to survive as well; a's tree still held port10 when it began to write.
    EXPECT_EQ(c.getElement("config.ports.port10.speed"), "");
}

TEST_F(ManagerTest, WriteRefusesACorruptFileAndWaitsOnlyBoundedForTheLock)
{
    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    ASSERT_TRUE(m.setElement("config.system.name", "x"));

    // Writers lock the directory, so holding that lock here blocks them. flock belongs to the open
    // file description, so it works against a write in the same process too.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    m.setLockTimeout(100);
    // The lock is held throughout, so write has to give up after its timeout and name the lock in
    // the error.
    EXPECT_FALSE(m.write());
    EXPECT_NE(m.getError().find("lock"), std::string::npos) << m.getError();
    // Closing the last descriptor releases the lock, so the next write fails because of the file
    // alone.
    close(fd);

    dir.write("config.xml", "<config><half");
    // A file that can't be parsed is left as it is and not replaced by the tree in memory.
    EXPECT_FALSE(m.write());
    EXPECT_EQ(TempDir::read(path), "<config><half");

    dir.write("config.xml", TREE);
    // The change made at the start survived both failed writes and now lands on the restored file.
    EXPECT_TRUE(m.write()) << m.getError();
    ConfigManager check(path, ".");
    ASSERT_TRUE(check.read(false));
    EXPECT_EQ(check.getElement("config.system.name"), "x");
}

// Several processes each set their own elements one write at a time while a
// reader keeps parsing the file: every update lands and no read sees a torn file.
TEST_F(ManagerTest, ConcurrentWritersLoseNothing)
{
    const int writers = 3, rounds = 25;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int r = 0; r < rounds; r++) {
                // A new manager for each round makes every write carry one element, so the writers
                // keep meeting at the file.
                ConfigManager m(path, ".");
                if (!m.read(false))
                    _exit(2);
                m.setElement("config.test.w" + std::to_string(w) + ".r" + std::to_string(r), "v");
                if (!m.write())
                    _exit(3);
            }
            // _exit skips the destructors, so a child does not remove the temporary directory the
            // others still use. The codes tell failures apart: 2 for a writer's read, 3 for its
            // write, 4 for the reader.
            _exit(0);
        }
        pids.push_back(pid);
    }
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        for (int i = 0; i < 300; i++) {
            ConfigManager m(path, ".");
            // No writer touches this name, so any other answer means a read saw an incomplete
            // file.
            if (!m.read(false) || m.getElement("config.system.name") != "node7")
                _exit(4);
        }
        _exit(0);
    }
    for (pid_t pid : pids) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Checked for a normal exit as well, since a child killed by a signal has no exit code to
        // compare.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int status;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    std::map<std::string, std::string> e;
    ASSERT_TRUE(m.getSubElements("config.test", e));
    // Each process uses its own w element, so 3 writers with 25 rounds must leave 75 leaves; a
    // lost update makes the count smaller.
    EXPECT_EQ(e.size(), static_cast<size_t>(writers * rounds));
}

TEST_F(ManagerTest, FeaturesAndModelPredicates)
{
    ConfigManager m(path, ".");
    ASSERT_TRUE(m.read(false));
    EXPECT_EQ(m.getFeature("model"), "KX20xx");
    // Compared with the live port count and not a fixed number, as it depends on the machine
    // running the test.
    EXPECT_EQ(m.getFeature("ports"), std::to_string(m.getPortCount()));
    EXPECT_EQ(m.getFeature("no_such_feature"), "");

    EXPECT_FALSE(tarnvale::is_kx7316(m));
    // Set in memory and never written: the predicates look at the manager they are given. With
    // this device type is_kx7342 holds and the other two do not.
    ASSERT_TRUE(m.setElement("config.interfaces.lan.device.type", "mvl88e6193"));
    EXPECT_FALSE(tarnvale::is_kx7316(m));
    EXPECT_TRUE(tarnvale::is_kx7342(m));
    EXPECT_FALSE(tarnvale::is_kx4136_2(m));
}

} // namespace
