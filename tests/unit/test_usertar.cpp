#include "storage_support.h"

#include "oslib/hub_limits.h"
#include "platform/os_file.h"
#include "platform/os_thread.h"
#include "qfs/osfile.h"
#include "qfs/qfs.h"
#include "qfs/usertar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using namespace storagetest;

namespace {

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0)
        out += "[exit " + std::to_string(rc) + "]";
    return out;
}

std::string bytes(const std::string &path)
{
    std::vector<uint8_t> b = readFile(path);
    return std::string(b.begin(), b.end());
}

std::string flashFile(const char *name)
{
    std::string out;
    return readAll(name, &out) ? out : std::string("<absent>");
}

class Container : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountTestImage();
        TarReset();
        src = dir.path() + "/src";
        mkdir(src.c_str(), 0755);
        tar = dir.path() + "/u.tar";
    }
    void TearDown() override
    {
        TarWriterStop(5000);
        TarReset();
    }
    void source(const std::string &name, const std::string &content) { writeFile(src + "/" + name, content); }
    // Through a file slot, as an upload does; the slot's close mirrors it.
    void upload(const char *name, const std::string &content)
    {
        int32_t page = -1;
        uint8_t s = OsFileCreate(name, &page);
        if (s == OSFILE_NONE && page >= 0) {
            finishDelete(page);
            s = OsFileCreate(name, &page);
        }
        ASSERT_NE(s, OSFILE_NONE) << name;
        OsFileWrite(s, content.data(), uint32_t(content.size()));
        OsFileClose(s);
    }
    void remove(const char *name)
    {
        uint8_t h = FsOpen(name);
        ASSERT_NE(h, FS_NO_HANDLE);
        int32_t entry = FsState.handles[h].entry;
        FsClose(h);
        finishDelete(FsState.readOnlyPages + 1 + (entry - FsState.imageFiles));
        TarMirrorFile(tar.c_str(), name);
    }
    std::string pyRead(const std::string &name)
    {
        return run("/usr/bin/python3 -c \"import tarfile,sys; t=tarfile.open('" + tar +
                   "'); sys.stdout.write(t.extractfile('" + name + "').read().decode())\"");
    }
    nettest::TempDir dir;
    std::string src, tar;
};

TEST_F(Container, AMissingContainerIsCreatedEmpty)
{
    TarImport(tar.c_str());
    EXPECT_NE(logText().find("User container file does not yet exist (" + tar + ")\n"), std::string::npos);
    EXPECT_EQ(bytes(tar), std::string(1024, '\0'));
    EXPECT_EQ(FsState.filesCount, 0);
}

TEST_F(Container, AGnuTarContainerIsImportedWithoutItsFolders)
{
    mkdir((src + "/sub").c_str(), 0755);
    source("check.txt", "123456789");
    source("sub/two.bin", std::string(5000, 'x'));
    for (const char *format : {"ustar", "gnu"}) {
        mountTestImage();
        TarReset();
        ASSERT_EQ(
            run("tar --format=" + std::string(format) + " -cf " + tar + " -C " + src + " check.txt sub sub/two.bin"),
            "");
        TarImport(tar.c_str());
        EXPECT_EQ(flashFile("check.txt"), "123456789") << format;
        EXPECT_EQ(flashFile("sub/two.bin"), std::string(5000, 'x')) << format;
        EXPECT_EQ(FsState.filesCount, 2) << format;
        EXPECT_NE(logText().find("- Importing user file: check.txt (size=9)\n"), std::string::npos) << format;
    }
}

// Damaged containers: the import stops (or skips) with its text,
// what was imported before stays, nothing is written outside the flash, and
// the first rewrite keeps a copy of the old container.
TEST_F(Container, DamagedAndForeignContainersStopWithTheirText)
{
    source("first.txt", "kept");
    source("second.txt", "later");
    struct Case {
        const char *what;
        std::string make; // shell command writing $T from the files in $S
        const char *logged;
        bool firstKept;
    } cases[] = {
        {"bad checksum",
         "tar --format=ustar -cf $T -C $S first.txt second.txt && printf X | dd of=$T bs=1 seek=1024 conv=notrunc "
         "status=none",
         "Checksum error in .tar file header at 1024, ignoring end of file\n", true},
        {"truncated data", "tar --format=ustar -cf $T -C $S first.txt second.txt && truncate -s 1200 $T",
         "Failed to read from .tar file at 1024, ignoring end of file\n", true},
        {"truncated header", "tar --format=ustar -cf $T -C $S first.txt second.txt && truncate -s 1100 $T",
         "Failed to read from .tar file at 1024, ignoring end of file\n", true},
        {"garbage", "yes g | head -c 3000 > $T",
         "Unexpected record type in .tar file header at 0, ignoring end of file\n", false},
        {"garbage of a regular type", "yes 0 | head -c 3000 > $T",
         "Checksum error in .tar file header at 0, ignoring end of file\n", false},
        {"absolute path", "tar --format=ustar -P -cf $T -C $S first.txt $S/second.txt",
         "Refused user file in .tar file at 1024 (absolute path), skipping it\n", true},
        {"dot-dot",
         "/usr/bin/python3 -c \"import tarfile;t=tarfile.open('$T','w',format=tarfile.USTAR_FORMAT);"
         "t.add('$S/first.txt','first.txt');t.add('$S/second.txt','a/../../second.txt');t.close()\"",
         "Refused user file in .tar file at 1024 (\"..\" in its path), skipping it\n", true},
        {"a dot or a folder's name for a file",
         "/usr/bin/python3 -c \"import tarfile;t=tarfile.open('$T','w',format=tarfile.USTAR_FORMAT);"
         "t.add('$S/first.txt','first.txt');t.add('$S/second.txt','.');t.add('$S/second.txt','sub/.');"
         "t.close()\"",
         "Refused user file in .tar file at 1024 (no file name at its end), skipping it\n"
         "Refused user file in .tar file at 2048 (no file name at its end), skipping it\n",
         true},
        {"too large, and the container cut inside it",
         "truncate -s 2200000 $S/big && tar --format=ustar -cf $T -C $S first.txt big && rm -f $S/big && "
         "truncate -s 1200000 $T",
         "File in .tar file at 1024 is too large, ignoring end of file\n", true},
    };
    for (const Case &c : cases) {
        mountTestImage();
        TarReset();
        std::string cmd = "T=" + tar + " S=" + src + "; " + c.make;
        ASSERT_EQ(run(cmd), "") << c.what;
        std::string before = bytes(tar);
        TarImport(tar.c_str());
        std::string log = logText();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(flashFile("first.txt"), c.firstKept ? "kept" : "<absent>") << c.what;
        for (const char *never : {"second.txt", "/", "a/../../second.txt", "link", "big", ".", "sub/."})
            EXPECT_EQ(FsOpen(never), FS_NO_HANDLE) << c.what << " " << never;
        EXPECT_EQ(access((dir.path() + "/second.txt").c_str(), F_OK), -1) << c.what;

        OsFileInit(nullptr, 0, tar.c_str());
        upload("new.txt", "abc");
        EXPECT_TRUE(bytes(tar + ".bak") == before) << c.what;
        EXPECT_EQ(pyRead("new.txt"), "abc") << c.what;
        unlink((tar + ".bak").c_str());
    }
}

// Members the hub does not keep (links, pax and long-name headers, names
// it cannot store) are skipped with their text and the reason: every file
// after them is still imported and stays in the container's next rewrite
// (the old container kept as the copy).
TEST_F(Container, MembersThatCannotBeImportedAreSkippedAndTheFilesAfterThemKept)
{
    source("first.txt", "kept");
    source("second.txt", "later");
    const std::string longName = std::string(60, 'n');
    const std::string longer = std::string(120, 'm');
    source(longName, "long");
    source(longer, "longer");
    // Python's tarfile: first.txt, one member named by the case, second.txt.
    auto py = [](const std::string &format, const std::string &member) {
        return "/usr/bin/python3 -c \"import tarfile,io;t=tarfile.open('$T','w',format=tarfile." + format +
               ");t.add('$S/first.txt','first.txt');i=tarfile.TarInfo(" + member +
               ");i.size=3;t.addfile(i,io.BytesIO(b'odd'));t.add('$S/second.txt','second.txt');t.close()\"";
    };
    // A member whose name begins with NUL, the rest of its block not zero.
    const std::string nulName =
        py("USTAR_FORMAT", "'zero.txt'") +
        " && /usr/bin/python3 -c \"import sys;b=bytearray(open('$T','rb').read());h=b[1024:1536];h[0]=0;"
        "h[148:156]=b' '*8;h[148:155]=b'%06o' % sum(h) + b'\\0';h[155]=32;b[1024:1536]=h;"
        "open('$T','wb').write(b)\"";
    struct Case {
        const char *what;
        std::string make;
        std::vector<std::string> logged;
        const char *notTaken; // the member the Files page names, and why
    } cases[] = {
        {"pax headers",
         "tar --format=posix -cf $T -C $S first.txt second.txt",
         {"Unexpected record type in .tar file header at 0, ignoring end of file\n",
          "  (a pax header: only this member is skipped)\n"},
         nullptr},
        {"symbolic link",
         "ln -s /etc/passwd $S/link && tar --format=ustar -cf $T -C $S first.txt link second.txt; rm -f $S/link",
         {"Unexpected record type in .tar file header at 1024, ignoring end of file\n",
          "  (a symbolic link: only this member is skipped)\n"},
         "link: a symbolic link"},
        {"GNU long name",
         "tar --format=gnu -cf $T -C $S first.txt " + longer + " second.txt",
         {"  (a long-name header: only this member is skipped)\n",
          "Refused user file in .tar file at 2048 (its name is in a long-name header), skipping it\n"},
         "refused: its name is in a long-name header"},
        {"pax long name",
         py("PAX_FORMAT", "'" + longer + "'"),
         {"  (a pax header: only this member is skipped)\n", "(its name is in a long-name header), skipping it\n"},
         "refused: its name is in a long-name header"},
        {"name over 52 characters",
         "tar --format=ustar -cf $T -C $S first.txt " + longName + " second.txt",
         {"Cannot import file in .tar file at 1024 (read-only?), ignoring end of file\n",
          "  (a name over 52 characters: only this member is skipped)\n"},
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn: a name over 52 characters"},
        {"control byte",
         py("USTAR_FORMAT", "'ctl\\x01.txt'"),
         {"Cannot import file in .tar file at 1024 (read-only?), ignoring end of file\n",
          "  (a control byte or a byte above 126 in its name: only this member is skipped)\n"},
         "ctl\x01.txt: a control byte or a byte above 126 in its name"},
        {"image file's name",
         py("USTAR_FORMAT", "'index.html'"),
         {"index.html is read-only\n", "Cannot import file in .tar file at 1024 (read-only?), ignoring end of file\n",
          "  (the name of a file of the web interface: only this member is skipped)\n"},
         "index.html: the name of a file of the web interface"},
        {"name beginning with NUL",
         nulName,
         {"Cannot import file in .tar file at 1024 (read-only?), ignoring end of file\n",
          "  (an empty name: only this member is skipped)\n"},
         ": an empty name"},
        // Its header gives its size: the members after it are read on.
        {"too large for the filesystem",
         "truncate -s 2100000 $S/big && tar --format=ustar -cf $T -C $S first.txt big second.txt; rm -f $S/big",
         {"File in .tar file at 1024 is too large, ignoring end of file\n",
          "  (too large for the hub's file storage (2100000 bytes, at most 2097151): only this member is skipped)\n"},
         "big: too large for the hub's file storage (2100000 bytes, at most 2097151)"},
        {"too large, in GNU's format from Python",
         "/usr/bin/python3 -c \"import tarfile,io;t=tarfile.open('$T','w',format=tarfile.GNU_FORMAT);"
         "t.add('$S/first.txt','first.txt');i=tarfile.TarInfo('big');i.size=2097152;"
         "t.addfile(i,io.BytesIO(bytes(2097152)));t.add('$S/second.txt','second.txt');t.close()\"",
         {"File in .tar file at 1024 is too large, ignoring end of file\n"},
         "big: too large for the hub's file storage (2097152 bytes, at most 2097151)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mountTestImage();
        TarReset();
        ASSERT_EQ(run("T=" + tar + " S=" + src + "; " + c.make), "");
        std::string before = bytes(tar);
        size_t mark = logText().size();
        TarImport(tar.c_str());
        std::string log = logText().substr(mark);
        for (const std::string &line : c.logged)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(flashFile("first.txt"), "kept");
        EXPECT_EQ(flashFile("second.txt"), "later");
        EXPECT_EQ(FsState.filesCount, 2);
        std::string said;
        for (const TarNotTakenMember &m : TarNotTaken())
            said += m.name + ": " + m.why;
        if (c.notTaken)
            EXPECT_NE(said.find(c.notTaken), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");

        OsFileInit(nullptr, 0, tar.c_str());
        upload("new.txt", "abc");
        EXPECT_TRUE(bytes(tar + ".bak") == before);
        EXPECT_EQ(run("tar -tf " + tar), "first.txt\nsecond.txt\nnew.txt\n");
        EXPECT_EQ(pyRead("second.txt"), "later");
        unlink((tar + ".bak").c_str());
    }
}

TEST_F(Container, StaleTemporariesGoAtStartAndALinkedContainerStaysLinked)
{
    source("first.txt", "kept");
    std::string real = dir.path() + "/real";
    mkdir(real.c_str(), 0755);
    std::string target = real + "/u.tar", link = dir.path() + "/link.tar";
    ASSERT_EQ(run("tar --format=ustar -cf " + target + " -C " + src + " first.txt"), "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // What a rewrite cut off leaves, beside the link and its target, and
    // names a user may have given files there (some as a temporary file of
    // other programs, or of older versions, would be named).
    const char *stale[] = {"/real/u.tar.nodeharbor-tmp-WxFeCw", "/real/u.tar.bak.nodeharbor-tmp-a1B2c3",
                           "/real/u.tar.bak.2.nodeharbor-tmp-a1B2c3", "/link.tar.nodeharbor-tmp-Zq9Xy0"};
    const char *kept[] = {"/real/u.tar.backup",
                          "/real/u.tar.bak.2",
                          "/real/u.tar.bak.1.nodeharbor-tmp-a1B2c3",
                          "/real/u.tar.201224",
                          "/real/u.tar.June24",
                          "/real/u.tar.WxFeCw",
                          "/real/u.tar.bak.a1B2c3",
                          "/real/other.nodeharbor-tmp-WxFeCw",
                          "/real/u.tar.nodeharbor-tmp-WxFeCw7",
                          "/real/u.tar.nodeharbor-tmp-Wx.eCw",
                          "/real/u.tarnodeharbor-tmp-WxFeCw"};
    for (const char *name : stale)
        writeFile(dir.path() + name, std::string(1024, '\0'));
    for (const char *name : kept)
        writeFile(dir.path() + name, "mine");
    // Not a plain file of the hub's alone: a folder, a link, a file with a
    // second name.
    mkdir((real + "/u.tar.nodeharbor-tmp-Dir9Ab").c_str(), 0755);
    ASSERT_EQ(symlink("u.tar.backup", (real + "/u.tar.nodeharbor-tmp-Lnk9Ab").c_str()), 0);
    ASSERT_EQ(::link((real + "/u.tar.June24").c_str(), (real + "/u.tar.nodeharbor-tmp-Hrd9Ab").c_str()), 0);
    TarImport(link.c_str());
    for (const char *name : stale)
        EXPECT_EQ(access((dir.path() + name).c_str(), F_OK), -1) << name;
    for (const char *name : kept)
        EXPECT_EQ(bytes(dir.path() + name), "mine") << name;
    for (const char *name : {"Dir9Ab", "Lnk9Ab", "Hrd9Ab"})
        EXPECT_EQ(faccessat(AT_FDCWD, (real + "/u.tar.nodeharbor-tmp-" + name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0)
            << name;
    EXPECT_NE(logText().find("Removed " + real + "/u.tar.nodeharbor-tmp-WxFeCw (1024 bytes), left by a rewrite"),
              std::string::npos);
    EXPECT_EQ(flashFile("first.txt"), "kept");

    // The rewrite replaces the link's target, never the link.
    OsFileInit(nullptr, 0, link.c_str());
    upload("new.txt", "abc");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(run("tar -tf " + target), "first.txt\nnew.txt\n");
    // A link to a container not made yet: made where the link leads.
    std::string dangling = dir.path() + "/dangling.tar";
    ASSERT_EQ(symlink("real/made.tar", dangling.c_str()), 0);
    TarReset();
    TarImport(dangling.c_str());
    ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(bytes(real + "/made.tar"), std::string(1024, '\0'));
}

TEST_F(Container, ChangesAreWrittenBackAndOnlyMovedRecordsAreRewritten)
{
    source("a.txt", "alpha");
    source("b.txt", "bravo");
    ASSERT_EQ(run("tar --format=ustar -cf " + tar + " -C " + src + " a.txt b.txt"), "");
    TarImport(tar.c_str());
    OsFileInit(nullptr, 0, tar.c_str());

    upload("c.txt", "charlie");
    std::string log = logText();
    EXPECT_NE(log.find("- Add user file: c.txt (size=7,allocated=512)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("(check:"), std::string::npos) << log;
    EXPECT_NE(log.find("Update content of .tar file for c.txt at 2048 (write 512+512 bytes)\n"), std::string::npos);
    EXPECT_EQ(run("tar -tf " + tar), "a.txt\nb.txt\nc.txt\n");
    EXPECT_EQ(pyRead("c.txt"), "charlie");
    std::string withC = bytes(tar);

    // The same allocation: only b's record changes.
    upload("b.txt", "BRAVO!");
    EXPECT_NE(logText().find("- Updated user file: b.txt (new size=6/512)\n"), std::string::npos);
    std::string now = bytes(tar);
    ASSERT_EQ(now.size(), withC.size());
    EXPECT_EQ(now.substr(0, 1024), withC.substr(0, 1024));
    EXPECT_EQ(now.substr(2048), withC.substr(2048));
    EXPECT_EQ(run("tar -xOf " + tar + " b.txt"), "BRAVO!");

    // A grown file that is not last moves to the end.
    upload("a.txt", std::string(700, 'A'));
    EXPECT_NE(logText().find("  (previously allocated to 512)\n"), std::string::npos);
    EXPECT_EQ(run("tar -tf " + tar), "b.txt\nc.txt\na.txt\n");
    EXPECT_EQ(pyRead("a.txt"), std::string(700, 'A'));

    // Deleting the first file shifts the rest; the container stays readable.
    remove("b.txt");
    EXPECT_NE(logText().find("- Deleted user file: b.txt\n"), std::string::npos);
    EXPECT_EQ(run("tar -tf " + tar), "c.txt\na.txt\n");
    EXPECT_EQ(run("tar -xOf " + tar + " c.txt"), "charlie");

    // A fresh start finds exactly what flash held.
    mountTestImage();
    TarReset();
    TarImport(tar.c_str());
    EXPECT_EQ(flashFile("c.txt"), "charlie");
    EXPECT_EQ(flashFile("a.txt"), std::string(700, 'A'));
    EXPECT_EQ(flashFile("b.txt"), "<absent>");
    EXPECT_EQ(access((tar + ".bak").c_str(), F_OK), -1);

    EXPECT_EQ(TarCreateEmpty(tar.c_str()), 0);
    EXPECT_EQ(bytes(tar), std::string(1024, '\0'));
    EXPECT_EQ(TarRecords, nullptr);
}

TEST_F(Container, ARepeatedNameKeepsOnlyTheLastCopy)
{
    source("a.txt", "old");
    ASSERT_EQ(run("tar --format=ustar -cf " + tar + " -C " + src + " a.txt"), "");
    source("a.txt", "new!");
    ASSERT_EQ(run("tar --format=ustar -rf " + tar + " -C " + src + " a.txt"), "");
    TarImport(tar.c_str());
    EXPECT_EQ(flashFile("a.txt"), "new!");
    OsFileInit(nullptr, 0, tar.c_str());
    upload("z.txt", "z");
    EXPECT_EQ(run("tar -tf " + tar), "a.txt\nz.txt\n");
    EXPECT_EQ(run("tar -xOf " + tar + " a.txt"), "new!");
}

TEST_F(Container, NamesOfOneFileAreOneFileInFlashAndInTheContainer)
{
    // An older hub kept "./a.txt" and "a.txt", "x//y" and "x/./y" as files
    // of their own: unpacked, each pair is one file, the later copy.
    std::string py = "import io,tarfile\n"
                     "t=tarfile.open('" +
                     tar +
                     "','w',format=tarfile.USTAR_FORMAT)\n"
                     "for n,d in [('./a.txt',b'dot'),('a.txt',b'plain'),('x//y',b'double'),('x/./y',b'inner')]:\n"
                     "    i=tarfile.TarInfo(n); i.size=len(d); t.addfile(i,io.BytesIO(d))\n"
                     "t.close()\n";
    writeFile(dir.path() + "/make.py", py);
    ASSERT_EQ(run("/usr/bin/python3 " + dir.path() + "/make.py"), "");
    // The import waits out each erase of a replaced copy on the clock.
    nettest::resetClock();
    TarImport(tar.c_str());
    EXPECT_EQ(flashFile("a.txt"), "plain");
    EXPECT_EQ(flashFile("x/y"), "inner");
    EXPECT_EQ(FsState.filesCount, 2);
    OsFileInit(nullptr, 0, tar.c_str());
    // Uploads under other spellings of the same names replace those files.
    upload("./a.txt", "replaced");
    upload("x//y", "again");
    upload("n/./m//o.txt", "new");
    EXPECT_EQ(flashFile("a.txt"), "replaced");
    EXPECT_EQ(flashFile("x/y"), "again");
    EXPECT_EQ(flashFile("n/m/o.txt"), "new");
    EXPECT_EQ(FsState.filesCount, 3);
    std::string out = dir.path() + "/out";
    mkdir(out.c_str(), 0755);
    ASSERT_EQ(run("tar -xf " + tar + " -C " + out), "");
    EXPECT_EQ(run("cd " + out + " && find . -type f | sort"), "./a.txt\n./n/m/o.txt\n./x/y\n");
    EXPECT_EQ(bytes(out + "/a.txt"), "replaced");
    EXPECT_EQ(bytes(out + "/x/y"), "again");
    EXPECT_EQ(bytes(out + "/n/m/o.txt"), "new");
    // A deletion takes the file from the container whatever its member's spelling.
    remove("x/y");
    EXPECT_EQ(run("tar -xOf " + tar + " --wildcards 'x*'"),
              "tar: x*: Not found in archive\n"
              "tar: Exiting with failure status due to previous errors\n[exit 512]");
}

TEST_F(Container, AnUploadLogsOnlyTheRecordsItChanges)
{
    const int kept = 40;
    std::string names;
    for (int i = 0; i < kept; i++) {
        source("f" + std::to_string(i), "x");
        names += " f" + std::to_string(i);
    }
    ASSERT_EQ(run("tar --format=ustar -cf " + tar + " -C " + src + names), "");
    TarImport(tar.c_str());
    OsFileInit(nullptr, 0, tar.c_str());
    // The log from the last line that names the upload on (the ring may
    // have wrapped since the test began).
    auto logFrom = [](const std::string &line) {
        std::string text = logText();
        size_t at = text.rfind(line);
        return at == std::string::npos ? std::string() : text.substr(at);
    };
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    upload("new.txt", "new");
    std::string log = logFrom("- Add user file: new.txt");
    EXPECT_EQ(count(log, "(check:"), 0u) << log;
    EXPECT_EQ(count(log, "Update content of .tar file for "), 1u) << log;
    EXPECT_EQ(run("tar -xOf " + tar + " new.txt"), "new");

    // A record the file does not hold where the list has it is still told.
    std::string bytesNow = bytes(tar);
    bytesNow[0] = 'g';
    writeFile(tar, bytesNow);
    upload("new.txt", "newer");
    log = logFrom("- Updated user file: new.txt");
    EXPECT_NE(log.find("(check:g0 vs f0, 0 vs 0)\n"), std::string::npos) << log;
}

} // namespace

// A container whose folder nothing made yet (a new service's state folder)
// gets it, for its owner only, and keeps what is uploaded.
TEST_F(Container, AContainerInAFolderNotYetMadeGetsItsFolderOwnerOnly)
{
    std::string state = dir.path() + "/state";
    std::string nested = state + "/Tessaline/NodeharborV2/.nodeharbor.tar";
    OsFileInit(nullptr, 0, nested.c_str());
    TarImport(nested.c_str());
    for (const std::string &folder : {state, state + "/Tessaline", state + "/Tessaline/NodeharborV2"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(TarKeepProblem(), nullptr);
    upload("kept.txt", "still here");
    EXPECT_EQ(OsFileNotKept(), nullptr);
    EXPECT_EQ(logText().find("Fail to open User container file for writing"), std::string::npos);

    mountTestImage();
    TarReset();
    TarImport(nested.c_str());
    EXPECT_EQ(flashFile("kept.txt"), "still here");
}

// Where the container cannot be written, nothing says the files are kept:
// the start-up finds it, and a later write that fails says so until one
// goes through again.
TEST_F(Container, AContainerThatCannotBeWrittenIsSaidNotKept)
{
    std::string blocker = dir.path() + "/plain-file";
    writeFile(blocker, "not a folder");
    std::string asFolder = dir.path() + "/folder.tar";
    ASSERT_EQ(mkdir(asFolder.c_str(), 0700), 0);
    const struct {
        const char *what;
        std::string path;
        const char *why;
    } cases[] = {
        {"a path under a file", blocker + "/u.tar", "Not a directory"},
        {"a folder in the container's place", asFolder, "Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mountTestImage();
        TarReset();
        OsFileInit(nullptr, 0, c.path.c_str());
        TarImport(c.path.c_str());
        ASSERT_NE(TarKeepProblem(), nullptr);
        EXPECT_NE(std::string(TarKeepProblem()).find(c.why), std::string::npos) << TarKeepProblem();
        EXPECT_NE(logText().find("Uploaded files will not be kept: "), std::string::npos);
        upload("lost.txt", "gone at the next start");
        ASSERT_NE(OsFileNotKept(), nullptr);
        EXPECT_EQ(flashFile("lost.txt"), "gone at the next start"); // served until the hub stops
    }

    // The folder goes away under a running hub, then comes back.
    mountTestImage();
    TarReset();
    std::string sub = dir.path() + "/sub";
    std::string inSub = sub + "/u.tar";
    OsFileInit(nullptr, 0, inSub.c_str());
    TarImport(inSub.c_str());
    EXPECT_EQ(OsFileNotKept(), nullptr);
    ASSERT_EQ(run("rm -r " + sub), "");
    upload("one.txt", "1");
    ASSERT_NE(OsFileNotKept(), nullptr);
    EXPECT_NE(logText().find("Fail to open User container file for writing (" + inSub + ")"), std::string::npos);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    upload("two.txt", "2");
    EXPECT_EQ(OsFileNotKept(), nullptr);
    EXPECT_EQ(run("tar -tf " + inSub), "one.txt\ntwo.txt\n");

    OsFileInit(nullptr, 0, nullptr);
    EXPECT_STREQ(OsFileNotKept(), "the hub runs without a user-files container (-F)");
}

// What the hub writes extracts as plain files its owner may change and no
// one may run: mode 0644, also for the members older versions wrote with
// 0777, which are still imported.
TEST_F(Container, MembersAreWrittenWithMode0644AndOlderOnesStillImported)
{
    source("old.txt", "from an older hub");
    ASSERT_EQ(run("tar --format=ustar --mode=0777 -cf " + tar + " -C " + src + " old.txt"), "");
    // As the older hub wrote them: "0100777".
    ASSERT_EQ(run("/usr/bin/python3 -c \"b=bytearray(open('" + tar +
                  "','rb').read());b[100:108]=b'0100777\\0';b[148:156]=b' '*8;"
                  "b[148:156]=b'%06o\\0 ' % sum(b[:512]);open('" +
                  tar + "','wb').write(b)\""),
              "");
    ASSERT_NE(run("tar -tvf " + tar).find("-rwxrwxrwx"), std::string::npos);
    TarImport(tar.c_str());
    EXPECT_EQ(flashFile("old.txt"), "from an older hub");
    OsFileInit(nullptr, 0, tar.c_str());
    upload("new.txt", "new");
    std::string out = dir.path() + "/out";
    mkdir(out.c_str(), 0755);
    ASSERT_EQ(run("tar --same-permissions -xf " + tar + " -C " + out), "");
    for (const char *name : {"old.txt", "new.txt"}) {
        struct stat st {};
        ASSERT_EQ(stat((out + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    EXPECT_EQ(bytes(out + "/old.txt"), "from an older hub");
    EXPECT_EQ(pyRead("new.txt"), "new"); // Python's reader checks each header's sum
}

// With the writer thread, the main thread only hands the bytes over: the
// writes land in the order of the changes (a waiting one replaced by a
// newer), and a commit is answered once its own write is done, with what
// that write found.
TEST_F(Container, WritesOffTheMainThreadLandInOrderAndCommitsWaitForThem)
{
    TarImport(tar.c_str());
    OsFileInit(nullptr, 0, tar.c_str());
    TarWriterStart(nullptr);
    auto commit = [](const char *name, const std::string &content) {
        uint8_t s = OsFileCreateStaged(name);
        EXPECT_NE(s, OSFILE_NONE) << name;
        OsFileWrite(s, content.data(), uint32_t(content.size()));
        UploadSinkResult rc;
        int again = 0;
        while ((rc = OsFileCommit(s)) == UPLOAD_SINK_AGAIN && again++ < 10000)
            osSleepMs(1);
        return rc;
    };
    std::string names;
    for (int i = 0; i < 30; i++) {
        std::string name = "f" + std::to_string(i);
        upload(name.c_str(), std::string(size_t(600 + 37 * i), char('a' + i % 26)));
        names += name + "\n";
        if (i % 3 == 0)
            remove(("f" + std::to_string(i)).c_str()), names.resize(names.size() - name.size() - 1);
    }
    EXPECT_EQ(commit("last.txt", "last"), UPLOAD_SINK_DONE);
    EXPECT_EQ(run("tar -tf " + tar), names + "last.txt\n");
    EXPECT_EQ(run("tar -xOf " + tar + " f29"), std::string(600 + 37 * 29, char('a' + 29 % 26)));

    std::string gone = dir.path() + "/gone", inGone = gone + "/u.tar";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    TarReset();
    OsFileInit(nullptr, 0, inGone.c_str());
    TarImport(inGone.c_str());
    ASSERT_EQ(run("rm -r " + gone), "");
    EXPECT_EQ(commit("lost.txt", "lost"), UPLOAD_SINK_NOT_KEPT);
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    EXPECT_EQ(commit("kept.txt", "kept"), UPLOAD_SINK_DONE);
    EXPECT_TRUE(TarWriterStop(5000));
    EXPECT_EQ(run("tar -tf " + inGone), "lost.txt\nkept.txt\n");
    OsFileInit(nullptr, 0, nullptr);
}

// Each start that cannot take a member keeps the old container aside
// before its first rewrite, and no copy is ever written over: a second
// container with a member the hub refuses gets a copy of its own, and
// when no copy can be made the container is not rewritten at all.
TEST_F(Container, CopiesOfContainersTheHubCouldNotTakeAreNeverWrittenOver)
{
    source("first.txt", "kept");
    ASSERT_EQ(run("truncate -s 2100000 " + src + "/big && truncate -s 2200000 " + src + "/bigger"), "");
    auto start = [&](const std::string &members) {
        mountTestImage();
        TarReset();
        EXPECT_EQ(run("tar --format=ustar -cf " + tar + " -C " + src + " " + members), "");
        std::string made = bytes(tar);
        TarImport(tar.c_str());
        OsFileInit(nullptr, 0, tar.c_str());
        return made;
    };
    std::string first = start("first.txt big");
    upload("new.txt", "abc");
    EXPECT_TRUE(bytes(tar + ".bak") == first);
    EXPECT_EQ(run("tar -tf " + tar), "first.txt\nnew.txt\n");
    // The user adds another such member with GNU tar.
    ASSERT_EQ(run("tar --format=ustar -rf " + tar + " -C " + src + " bigger"), "");
    std::string second = bytes(tar);
    mountTestImage();
    TarReset();
    TarImport(tar.c_str());
    OsFileInit(nullptr, 0, tar.c_str());
    upload("two.txt", "def");
    EXPECT_TRUE(bytes(tar + ".bak") == first);
    EXPECT_TRUE(bytes(tar + ".bak.2") == second);
    EXPECT_EQ(TarAsideCopies(tar.c_str()), (std::vector<std::string>{tar + ".bak", tar + ".bak.2"}));
    EXPECT_EQ(run("tar -tf " + tar), "first.txt\nnew.txt\ntwo.txt\n");

    // Every name taken: the container stays whole, and is said not kept.
    for (int n = 3; n <= KEPT_ASIDE_COPIES_MAX; n++)
        writeFile(osAsideName(tar + ".bak", n), "someone's");
    std::string third = start("first.txt bigger");
    upload("lost.txt", "ghi");
    EXPECT_TRUE(bytes(tar) == third);
    ASSERT_NE(OsFileNotKept(), nullptr);
    EXPECT_NE(std::string(OsFileNotKept()).find("cannot be kept aside"), std::string::npos) << OsFileNotKept();
    EXPECT_NE(logText().find("Fail to keep a copy of the User container file (" + tar + ".bak)\n"), std::string::npos);
    // A copy made room for: the next change keeps the copy, then writes.
    unlink((tar + ".bak.9").c_str());
    upload("late.txt", "jkl");
    EXPECT_EQ(OsFileNotKept(), nullptr);
    EXPECT_TRUE(bytes(tar + ".bak.9") == third);
    EXPECT_EQ(run("tar -tf " + tar), "first.txt\nlost.txt\nlate.txt\n");
}
