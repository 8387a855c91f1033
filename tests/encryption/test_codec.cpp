/*
 * Checks how notes are protected, from the Base64 layer through the codec functions down to the
 * key file behind them. The codec tests work with the test build's own key, while the main key
 * file test makes its keys in a temporary folder. Damage to the build's key is confined to the
 * scope of a DamagedKey object, whose end must leave a sound key for whatever runs next. Failure
 * shows as empty text from win_decryptor, but as nullopt from the protector and protect_note.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "encryption/codec.h"
#include "encryption/user_key.h"
#include "test_support.h"

namespace nerio {
namespace {

TEST(Base64, KnownAnswersAndLenientDecoding) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // Bytes above 0x7f must not be sign-extended: ff fe fd splits into the six-bit values 63, 63,
    // 59 and 61, which are //79.
    EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");

    // Characters outside the alphabet are skipped, and so is padding that comes too early, as in
    // Z=g==. Decoding stops at the first complete padding, so Zg==Zg== gives one f. A group left
    // unfinished, as in Zg=, gives nullopt, which differs from the empty text that !!! decodes to.
    const struct {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"Zm9vYmFy", "foobar"},  {"Zg==", "f"},          {"Zm 9v\nYm Fy", "foobar"},
        {"Zg==Zg==", "f"},       {"Zm9v!!", "foo"},       {"=Zg==", "f"},
        {"Z=g==", "f"},          {"Zg=", std::nullopt},  {"Zg", std::nullopt},
        {"Z", std::nullopt},     {"", ""},                {"!!!", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.decoded) << c.text;
}

TEST(Codec, RoundTripsThroughTheUsersKey) {
    for (const std::string& note : std::vector<std::string>{"CDK-123", "中文 CDK ✨", "x", std::string(5000, 'z')}) {
        const auto protected_text = win_encryptor(note);
        ASSERT_FALSE(protected_text.empty());
        // A note of one letter can turn up in the Base64 text by chance, so only longer ones are
        // searched for.
        if (note.size() > 3) {
            EXPECT_EQ(protected_text.find(note), std::string::npos);
        }
        EXPECT_EQ(win_decryptor(protected_text), note);
        EXPECT_NE(win_encryptor(note), protected_text) << "each protection uses a fresh nonce";
    }
}

TEST(Codec, EmptyTextAndGarbageGiveEmptyText) {
    EXPECT_EQ(win_encryptor(""), "");
    EXPECT_EQ(win_decryptor(""), "");
    EXPECT_EQ(win_decryptor("not base64 at all!"), "");
    // This one is valid Base64 for foobar, so it gets past decoding and must be refused as a blob;
    // the next fails in the decoding itself.
    EXPECT_EQ(win_decryptor("Zm9vYmFy"), "");
    EXPECT_EQ(win_decryptor("Zg="), "");
}

TEST(Codec, EntropyAndDescriptionAreBound) {
    // The description comes second and the entropy third. Reading back takes only the entropy,
    // which must match: a missing one fails like a wrong one.
    const auto with_entropy = win_encryptor("secret", std::string_view("desc"), std::string_view("salt"));
    EXPECT_EQ(win_decryptor(with_entropy, std::string_view("salt")), "secret");
    EXPECT_EQ(win_decryptor(with_entropy), "");
    EXPECT_EQ(win_decryptor(with_entropy, std::string_view("pepper")), "");

    // Flipping any byte of the blob, the description included, breaks it.
    auto blob = *base64_decode(with_entropy);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto damaged = blob;
        // Flipping the lowest bit guarantees a changed byte whatever its value was; the cast is
        // needed because ^ gives an int.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_EQ(win_decryptor(base64_encode(damaged), std::string_view("salt")), "") << "byte " << i;
    }
    EXPECT_EQ(win_decryptor(base64_encode(blob.substr(0, blob.size() - 1)), std::string_view("salt")), "");
}

TEST(UserKey, MadeOnFirstUsePrivateAndRequiredToRead) {
    testing::TempDir home;
    const auto key_file = home / "deep/folder/protection.key";
    const UserKeyProtector protector(key_file);

    // The explicit length of 6 keeps the two zero bytes, at which a plain C string would end.
    const std::string well_formed = std::string("NUP1\0\0", 6) + std::string(40, 'x');
    EXPECT_EQ(protector.unprotect(well_formed, std::nullopt), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(key_file)) << "reading never makes a key";

    const auto blob = protector.protect("data", std::nullopt, std::nullopt);
    ASSERT_TRUE(blob.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(key_file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(protector.unprotect(*blob, std::nullopt), "data");
    // Kept so that the key can be put back after the damage below, which shows that the refusals
    // came from the file's content alone.
    const std::string sound_key = testing::read_file(key_file);

    // Another user's key (another file) cannot read it; a missing or damaged key gives nothing.
    const UserKeyProtector other(home / "other.key");
    ASSERT_TRUE(other.protect("x", std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(other.unprotect(*blob, std::nullopt), std::nullopt);
    testing::write_file(key_file, "short");
    EXPECT_EQ(protector.unprotect(*blob, std::nullopt), std::nullopt);
    std::string why;
    EXPECT_EQ(protector.protect("y", std::nullopt, std::nullopt, &why), std::nullopt)
        << "a damaged key is never replaced silently";
    // The reason names the key file, so the user can find what to repair.
    EXPECT_EQ(why, "加密密钥已损坏或无法读取: " + key_file.string());
    EXPECT_EQ(testing::read_file(key_file), "short");
    // The key with a byte more is no key either: refused like a short one, and kept as it is.
    testing::write_file(key_file, sound_key + "x");
    EXPECT_EQ(protector.unprotect(*blob, std::nullopt), std::nullopt)
        << "a key with bytes appended";
    EXPECT_EQ(protector.protect("y", std::nullopt, std::nullopt, &why), std::nullopt);
    EXPECT_EQ(why, "加密密钥已损坏或无法读取: " + key_file.string());
    EXPECT_EQ(testing::read_file(key_file), sound_key + "x");
    testing::write_file(key_file, sound_key);
    EXPECT_EQ(protector.unprotect(*blob, std::nullopt), "data") << "the same key, whole again";
    std::filesystem::remove(key_file);
    EXPECT_EQ(protector.unprotect(*blob, std::nullopt), std::nullopt);
}

TEST(UserKey, DefaultKeyLivesInTheHomeFolderOfThePasswordDatabase) {
    // The production rule, computed without touching the key: the home folder of the password
    // database, whatever the environment says.
    const auto file = UserKeyProtector::default_key_file("");
    ASSERT_FALSE(file.empty());
    const char* home = std::getenv("HOME");
    // A copy is needed, since setenv may invalidate the pointer that getenv returned.
    const std::string saved = home ? home : "";
    ::setenv("HOME", "/nonexistent-home", 1);
    // EXPECT and not ASSERT: a failure here must still reach the line that puts HOME back, or
    // later tests in this process would run with the false one.
    EXPECT_EQ(UserKeyProtector::default_key_file(""), file) << "the environment must not move the key";
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(file.filename(), "protection.key");
    EXPECT_EQ(file.parent_path().filename(), "nerio-updater");
    EXPECT_TRUE(file.is_absolute());
}

TEST(UserKey, TheTestBuildNeverUsesTheUsersOwnKey) {
    const auto used = UserKeyProtector::default_key_file();
    EXPECT_EQ(used, std::filesystem::path(NERIO_TEST_BIN_DIR) / "user-key/protection.key");
    EXPECT_NE(used, UserKeyProtector::default_key_file(""));
    // Protecting a note first makes sure the key exists, so the check below holds when this test
    // runs alone.
    ASSERT_FALSE(win_encryptor("CDK").empty());
    EXPECT_TRUE(std::filesystem::exists(used)) << "the codec used the build's key";
}

TEST(Codec, AFailureIsToldWithItsReasonAndNeverAsEmptySuccess) {
    const testing::DamagedKey damaged;
    std::string why;
    EXPECT_EQ(protect_note("CDK-1", why), std::nullopt);
    EXPECT_NE(why.find("加密密钥已损坏"), std::string::npos) << why;
    // The reason may be shown or logged, so it must not carry the note itself.
    EXPECT_EQ(why.find("CDK-1"), std::string::npos);
    // Empty text succeeds even while the key is damaged, and the result is an empty string, not
    // nullopt.
    EXPECT_EQ(protect_note("", why), "") << "nothing to protect is no failure";
}

// Whatever an earlier run left of the test build's key, a damaged key's scope ends on a sound
// key, and on the saved one where there is one (so that what it protected stays readable).
TEST(DamagedKey, RestoresASoundKeyWhateverAnEarlierRunLeft) {
    const auto key = testing::DamagedKey::key_file();
    const auto saved = key.string() + ".saved";
    struct Case {
        const char* left;
        bool saved_copy;  // a run killed inside the scope: the sound key lies beside the damaged one
    };
    for (const Case c : {Case{"killed inside the scope", true}, Case{"a damaged key, no saved copy", false}}) {
        SCOPED_TRACE(c.left);
        std::filesystem::create_directories(key.parent_path());
        const UserKeyProtector protector(key);
        // Protecting before the damage makes sure there is a sound key, and the blob later tells
        // whether that same key came back.
        const auto blob = protector.protect("CDK-9", std::nullopt, std::nullopt);
        ASSERT_TRUE(blob);
        // Moving the key aside and writing a short one in its place rebuilds what a killed run
        // leaves. Without the move, the write destroys the only copy, so the blob is not expected
        // to be readable in that case.
        if (c.saved_copy) std::filesystem::rename(key, saved);
        testing::write_file(key, "short");
        {
            // Lives in a block of its own, so that its destructor has restored the key before the
            // checks that follow.
            const testing::DamagedKey damaged;
            EXPECT_FALSE(protector.protect("x", std::nullopt, std::nullopt)) << "damaged within the scope";
        }
        // A saved copy left behind could be taken for the remains of a killed run by the next
        // scope.
        EXPECT_FALSE(std::filesystem::exists(saved));
        EXPECT_TRUE(protector.protect("x", std::nullopt, std::nullopt)) << "a sound key after the scope";
        if (c.saved_copy) {
            EXPECT_EQ(protector.unprotect(*blob, std::nullopt), "CDK-9") << "the saved key itself";
        }
    }
}

}  // namespace
}  // namespace nerio
