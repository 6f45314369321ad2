// libdecrypt.so as the power plug-in loads it, from the root's "/opt/nimba/lib": it gives back
// the password an entry was stored with, and nothing for data that was changed, moved or
// never stored.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fresh_root.h"
#include "mss/credential_store.h"

namespace fs = std::filesystem;

namespace {

using PwDecrypt = int (*)(const char*, char*, const signed char*, int);
using Bytes = std::vector<unsigned char>;

// Loads the library afresh for each test and gives the store a new key. The key is kept both in
// key_, with which store() seals, and in the key file, from which the library reads it, so a test
// can change one without the other.
class PwDecryptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string lib = nimba::testing::currentRoot().file("/opt/nimba/lib/libdecrypt.so");
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, instead of in the
        // middle of a later call.
        handle_ = dlopen(lib.c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, handle_) << dlerror();
        fn_ = reinterpret_cast<PwDecrypt>(dlsym(handle_, "pw_decrypt"));
        ASSERT_NE(nullptr, fn_);
        // The key file lies in this directory, so it has to exist before the key is written.
        fs::create_directories(nimba::mss::storeDirectory());
        ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &key_));
        ASSERT_EQ(SEC_OK, sec_write_typed_key(nimba::mss::keyFilePath().c_str(), &key_));
    }
    void TearDown() override {
        sec_release_typed_key(&key_);
        // TearDown also runs after a failed assertion in SetUp, when the library may not have been
        // loaded.
        if (handle_ != nullptr) dlclose(handle_);
    }

    // Stores an entry as the store's writer does; answers its encrypted bytes.
    Bytes store(const std::string& name, const std::string& user, const std::string& pw) {
        sec_buffer_desc enc{};
        EXPECT_EQ(MSS_OK, nimba::mss::sealPassword(&key_, name, user, pw, &enc));
        auto* p = static_cast<unsigned char*>(enc.value);
        Bytes data(p, p + enc.length);
        sec_release_buffer(&enc);
        // The stream is a temporary, closed at the end of this statement, so the entry is complete
        // on disk before a test asks for it.
        std::ofstream(nimba::mss::storeDirectory() + name, std::ios::binary | std::ios::trunc)
            << user << ' ' << std::string(data.begin(), data.end());
        return data;
    }

    // pw_decrypt's answer and its out buffer.
    std::pair<int, std::string> decrypt(const char* name, const Bytes& data) {
        char out[256];
        // With the buffer full of 'X', a terminator found afterwards must have been written by the
        // library.
        memset(out, 'X', sizeof out);
        int rc = fn_(name, out, reinterpret_cast<const signed char*>(data.data()),
                     static_cast<int>(data.size()));
        EXPECT_NE(nullptr, memchr(out, '\0', sizeof out));
        return {rc, out};
    }

    void* handle_ = nullptr;
    // Points into the loaded library, so it is valid only until TearDown closes handle_.
    PwDecrypt fn_ = nullptr;
    sec_key_desc key_{};
};

TEST_F(PwDecryptTest, GivesBackTheStoredPassword) {
    const std::string longest(nimba::mss::kMaxPasswordLength, 'L');
    for (const std::string& pw :
         {std::string("s3cret"), std::string("with blank\tand tab"), longest}) {
        const Bytes data = store("10.1.2.3", "admin", pw);
        // Ties the two limits together: even the longest password allowed must seal to no more
        // than the encrypted maximum.
        EXPECT_LE(data.size(), nimba::mss::kMaxEncryptedLength);
        EXPECT_EQ(std::make_pair(0, pw), decrypt("10.1.2.3", data));
    }
}

TEST_F(PwDecryptTest, FailsCleanlyOnAnythingElse) {
    const Bytes data = store("10.1.2.3", "admin", "s3cret");
    const Bytes other = store("spnode.invalid", "root", "other");
    // The entry copied under another host's name.
    fs::copy_file(nimba::mss::storeDirectory() + "10.1.2.3",
                  nimba::mss::storeDirectory() + "10.9.9.9");
    // The damage is done to copies of the bytes passed in; the entry in the store stays as it was
    // written.
    Bytes tampered = data;
    tampered[20] ^= 1;
    Bytes cut = data;
    cut.pop_back();
    struct Case {
        const char* what;
        const char* name;
        const Bytes& data;
    };
    const Case cases[] = {
        {"changed byte", "10.1.2.3", tampered},
        {"cut short", "10.1.2.3", cut},
        {"another entry's data", "10.1.2.3", other},
        {"copied under another name", "10.9.9.9", data},
        {"no such entry", "10.4.4.4", data},
        {"a path for a name", "../system_config/10.1.2.3", data},
        {"the key file", ".key", data},
        {"empty name", "", data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::make_pair(-1, std::string()), decrypt(c.name, c.data));
    }
    // Shows that the entry and key still work, so the refusals above came from the arguments.
    EXPECT_EQ(std::make_pair(0, std::string("s3cret")), decrypt("10.1.2.3", data));

    // Another user id written into the entry afterwards.
    std::ofstream(nimba::mss::storeDirectory() + "10.1.2.3", std::ios::binary | std::ios::trunc)
        << "root " << std::string(data.begin(), data.end());
    // The library now reads "root" from the entry, while the bytes were sealed for "admin".
    EXPECT_EQ(std::make_pair(-1, std::string()), decrypt("10.1.2.3", data));

    // Four bytes are enough here, as these calls fail before a password is written and touch at
    // most the first byte. The "abc" shows that it really is cleared.
    char out[4] = "abc";
    const signed char one = 1;
    EXPECT_EQ(-1, fn_(nullptr, out, &one, 1));
    EXPECT_STREQ("", out);
    EXPECT_EQ(-1, fn_("10.1.2.3", out, nullptr, 1));
    EXPECT_EQ(-1, fn_("10.1.2.3", out, &one, 0));
    EXPECT_EQ(-1, fn_("10.1.2.3", nullptr, &one, 1));
}

TEST_F(PwDecryptTest, NoKeyNoPassword) {
    const Bytes data = store("10.1.2.3", "admin", "s3cret");
    // key_ stays in memory; only the library's way to the key is gone.
    fs::remove(nimba::mss::keyFilePath());
    EXPECT_EQ(std::make_pair(-1, std::string()), decrypt("10.1.2.3", data));
    // Another key in its place does not open what the first one sealed.
    sec_key_desc other{};
    ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &other));
    ASSERT_EQ(SEC_OK, sec_write_typed_key(nimba::mss::keyFilePath().c_str(), &other));
    sec_release_typed_key(&other);
    EXPECT_EQ(std::make_pair(-1, std::string()), decrypt("10.1.2.3", data));
}

}  // namespace
