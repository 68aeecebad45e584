// The one reader of the bridge's secret files (tokens, MQTT password), on
// real files: what it takes from the first line, and each file it refuses
// with the option named and the way out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "BridgeProcess.h"
#include "SecretFile.h"

namespace {

std::string Refusal(const std::string& File, const std::string& Option) {
    try {
        ReadSecretFile(File, Option);
    } catch (const std::runtime_error& E) {
        return E.what();
    }
    return "(taken)";
}

TEST(SecretFile, TheSecretIsTheFirstLineWithoutItsEndOrBlanksAround) {
    TTempDir Dir;
    struct TCase {
        std::string Bytes, Secret;
    };
    const std::vector<TCase> Cases = {
        {"s3cret", "s3cret"},
        {"s3cret\n", "s3cret"},
        {"s3cret\r\n", "s3cret"},
        {"  s3cret \t\r\nsecond line\n", "s3cret"},
        {"with inner blanks\n", "with inner blanks"},
        {std::string(MostSecretBytes - 1, 'x') + "\n", std::string(MostSecretBytes - 1, 'x')},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Bytes.substr(0, 40));
        Dir.Write("secret", C.Bytes, 0600);
        EXPECT_EQ(ReadSecretFile(Dir / "secret", "--token-file"), C.Secret);
    }
    // Read only by its owner is enough.
    Dir.Write("read-only", "t\n", 0400);
    EXPECT_EQ(ReadSecretFile(Dir / "read-only", "--token-file"), "t");
}

TEST(SecretFile, RefusedFilesNameTheOptionAndTheWayOut) {
    TTempDir Dir;
    Dir.Write("open", "x\n", 0644);
    Dir.Write("group-read", "x\n", 0640);
    Dir.Write("group-write", "x\n", 0620);
    Dir.Write("others-write", "x\n", 0602);
    Dir.Write("empty", "", 0600);
    Dir.Write("blank", " \t\r\nsecond\n", 0600);
    Dir.Write("large", std::string(MostSecretBytes + 1, 'x'), 0600);
    ASSERT_EQ(::mkfifo((Dir / "fifo").c_str(), 0600), 0);
    struct TCase {
        std::string Name, Option, Says;
    };
    const std::vector<TCase> Cases = {
        {"open", "--token-file",
         "--token-file " + (Dir / "open") + ": group or others may read it; allow only its owner (chmod 600 " +
             (Dir / "open") + ")"},
        {"group-read", "--mqtt-password-file",
         "--mqtt-password-file " + (Dir / "group-read") + ": group or others may read it"},
        {"group-write", "--read-token-file",
         "--read-token-file " + (Dir / "group-write") + ": group or others may change it; allow only its owner"},
        {"others-write", "--token-file", ": group or others may change it"},
        {"missing", "--mqtt-password-file",
         "--mqtt-password-file " + (Dir / "missing") + ": No such file or directory"},
        {"", "--token-file", "--token-file " + Dir.Path() + "/: not a regular file"},
        // A FIFO in the file's place neither hangs the start nor is read.
        {"fifo", "--token-file", "--token-file " + (Dir / "fifo") + ": not a regular file"},
        {"empty", "--token-file", "--token-file " + (Dir / "empty") + ": the first line is empty"},
        {"blank", "--mqtt-password-file", ": the first line is empty; write the secret on it"},
        {"large", "--token-file", "--token-file " + (Dir / "large") + ": larger than 64 KiB; a secret is one line"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Said = Refusal(Dir / C.Name, C.Option);
        if (C.Says[0] == ':')
            EXPECT_NE(Said.find(C.Says), std::string::npos) << Said;
        else
            EXPECT_EQ(Said.substr(0, C.Says.size()), C.Says) << Said;
    }
}

// A file of another user, even one only that user may read: someone else
// chose the secret. Needs root to make such a file.
TEST(SecretFile, AFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TTempDir Dir;
    Dir.Write("theirs", "x\n", 0600);
    ASSERT_EQ(::chown((Dir / "theirs").c_str(), 4242, 4242), 0);
    EXPECT_EQ(Refusal(Dir / "theirs", "--token-file"),
              "--token-file " + (Dir / "theirs") +
                  ": belongs to another user (uid 4242); give the file to the user the bridge runs as (chown)");
}

}  // namespace
