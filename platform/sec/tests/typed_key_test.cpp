// Typed keys: making, writing, reading back, and what a damaged or missing key file answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cu/root.h"
#include "sec/sec.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Makes the parent directory on every call, so helpers that open the path directly do not fail for
// want of it. The key file itself is not made.
std::string keyPath() {
    fs::create_directories(nimba::rooted("/etc/keys"));
    return nimba::rooted("/etc/keys/test.key");
}

// A file that cannot be opened reads as an empty vector, not as an error.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes keyBytes(const sec_key_desc& k) {
    auto* p = static_cast<const unsigned char*>(k.value);
    return Bytes(p, p + k.length);
}

// Stores v most significant byte first: 33 at offset 12 becomes 00 00 00 21 in bytes 12 to 15.
void putWord(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Recompute the trailing digest of a key file image after a change to its header or key.
void reseal(Bytes& image) {
    // Hashes everything but the last 32 bytes and overwrites those, so the image must hold at
    // least 32. In an 80-byte image bytes 0 to 47 are hashed and 48 to 79 replaced.
    unsigned int n = 0;
    EVP_Digest(image.data(), image.size() - 32, image.data() + image.size() - 32, &n, EVP_sha256(),
               nullptr);
}

// A key file written by the library, as bytes.
Bytes goodImage() {
    // Uses its own name and removes it afterwards, so the path under test stays free and a later
    // call is not answered SEC_E_EXISTS.
    const std::string path = keyPath() + ".good";
    sec_key_desc k{};
    // EXPECT is used because a googletest ASSERT returns without a value and cannot stand in a
    // function that returns Bytes.
    EXPECT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &k));
    EXPECT_EQ(SEC_OK, sec_write_typed_key(path.c_str(), &k));
    sec_release_typed_key(&k);
    Bytes b = readAll(path);
    unlink(path.c_str());
    return b;
}

TEST(SecTypedKey, WrittenKeyReadsBackWithItsTypeAndVersion) {
    const std::string path = keyPath();
    sec_key_desc made{}, other{};
    ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &made));
    ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &other));
    EXPECT_EQ(32u, made.length);
    EXPECT_EQ(1u, made.version);
    EXPECT_NE(keyBytes(made), keyBytes(other));

    ASSERT_EQ(SEC_OK, sec_write_typed_key(path.c_str(), &made));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask drops the file type but keeps the set-id and sticky bits, so any extra bit fails
    // too. Only the owner may read, and nobody may write.
    EXPECT_EQ(0400u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    // A 16-byte header, the 32-byte key and a 32-byte digest, 80 bytes in all.
    EXPECT_EQ(16u + 32u + 32u, static_cast<size_t>(st.st_size));

    for (int version : {SEC_TYPED_KEY_ANY_VERSION, 1}) {
        sec_key_desc back{};
        ASSERT_EQ(SEC_OK, sec_read_typed_key(path.c_str(), version, &back));
        EXPECT_EQ(SEC_KEY_SYM_AES256, back.type);
        EXPECT_EQ(1u, back.version);
        EXPECT_EQ(keyBytes(made), keyBytes(back));
        sec_release_typed_key(&back);
        EXPECT_EQ(nullptr, back.value);
        EXPECT_EQ(0u, back.length);
    }
    sec_key_desc none{};
    // An intact file without the wanted version answers "no key", not "damaged".
    EXPECT_EQ(SEC_E_NOKEY, sec_read_typed_key(path.c_str(), 2, &none));
    EXPECT_EQ(nullptr, none.value);

    // A key file is never replaced: the first key stays.
    const Bytes before = readAll(path);
    EXPECT_EQ(SEC_E_EXISTS, sec_write_typed_key(path.c_str(), &other));
    EXPECT_EQ(before, readAll(path));
    sec_release_typed_key(&made);
    sec_release_typed_key(&other);
    sec_release_typed_key(nullptr);
}

TEST(SecTypedKey, MissingAndDamagedFilesAreToldApart) {
    const std::string path = keyPath();
    // Starts with non-zero fields so that the failed read can be seen to clear them.
    sec_key_desc k{1, 1, 1, nullptr};
    EXPECT_EQ(SEC_E_NOKEY, sec_read_typed_key(path.c_str(), -1, &k));
    EXPECT_EQ(nullptr, k.value);
    EXPECT_EQ(0u, k.type);

    const Bytes good = goodImage();
    ASSERT_EQ(80u, good.size());
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    // In the 80-byte image the type word is at 4, the length word at 12, the key at 16 to 47 and
    // the digest from 48. Rows that do not reseal are left to the size or digest check; resealed
    // rows carry a matching digest, so the header check itself must refuse them.
    const Case cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }},
        {"cut short", [](Bytes& b) { b.resize(b.size() - 1); }},
        {"one byte more", [](Bytes& b) { b.push_back(0); }},
        {"a key byte changed", [](Bytes& b) { b[20] ^= 1; }},
        {"the digest changed", [](Bytes& b) { b.back() ^= 0x80; }},
        {"another magic",
         [](Bytes& b) {
             putWord(b, 0, 0x7B3D0001);
             reseal(b);
         }},
        {"an unknown type",
         [](Bytes& b) {
             putWord(b, 4, 0x10301);
             reseal(b);
         }},
        {"a length the type does not have",
         [](Bytes& b) {
             // Adds a 33rd key byte just before the digest and declares 33. The sizes agree, 16 +
             // 33 + 32 = 81, so only the rule that this type has 32 bytes can refuse it.
             b.insert(b.begin() + 48, 0);
             putWord(b, 12, 33);
             reseal(b);
         }},
        {"a length beyond the file",
         [](Bytes& b) {
             // Adding the 16-byte header to this length gives 2^32, which wraps to 0 in 32 bits,
             // so a size check done in that width could pass it.
             putWord(b, 12, 0xFFFFFFF0);
             reseal(b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.damage(bad);
        writeAll(path, bad);
        sec_key_desc out{};
        EXPECT_EQ(SEC_E_DAMAGED, sec_read_typed_key(path.c_str(), -1, &out));
        EXPECT_EQ(nullptr, out.value);
        // A damaged file is not replaced by a new key either.
        sec_key_desc fresh{};
        ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &fresh));
        // The name being taken decides the answer, whatever the file holds, and the bytes must
        // stay as they were.
        EXPECT_EQ(SEC_E_EXISTS, sec_write_typed_key(path.c_str(), &fresh));
        sec_release_typed_key(&fresh);
        EXPECT_EQ(bad, readAll(path));
        unlink(path.c_str());
    }

    // A symbolic link to a good key, and a directory, are no key files.
    writeAll(path + ".target", good);
    // symlink needs the name free, which the unlink ending each row provides. The target holds a
    // good key, so the refusal is due to the link itself.
    ASSERT_EQ(0, symlink((path + ".target").c_str(), path.c_str()));
    sec_key_desc out{};
    EXPECT_EQ(SEC_E_DAMAGED, sec_read_typed_key(path.c_str(), -1, &out));
    unlink(path.c_str());
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    EXPECT_EQ(SEC_E_DAMAGED, sec_read_typed_key(path.c_str(), -1, &out));
    rmdir(path.c_str());
    writeAll(path, good);
    // The same bytes in a regular file are accepted, so the two refusals above came from the kind
    // of file and not from its content.
    EXPECT_EQ(SEC_OK, sec_read_typed_key(path.c_str(), -1, &out));
    sec_release_typed_key(&out);
}

TEST(SecTypedKey, BadArgumentsAreRefused) {
    sec_key_desc k{};
    EXPECT_EQ(SEC_E_ARGUMENT, sec_generate_sym_key(SEC_KEY_HMAC_SHA256, &k));
    EXPECT_EQ(SEC_E_ARGUMENT, sec_generate_sym_key(SEC_KEY_SYM_AES256, nullptr));
    EXPECT_EQ(SEC_E_ARGUMENT, sec_read_typed_key(nullptr, -1, &k));
    // Version -1 is accepted in the other tests; -2 is the first value below it.
    EXPECT_EQ(SEC_E_ARGUMENT, sec_read_typed_key(keyPath().c_str(), -2, &k));
    EXPECT_EQ(SEC_E_ARGUMENT, sec_read_typed_key(keyPath().c_str(), -1, nullptr));
    unsigned char bytes[16] = {};
    // Sixteen bytes under a type whose keys have 32.
    const sec_key_desc wrongLength{SEC_KEY_SYM_AES256, 1, sizeof bytes, bytes};
    EXPECT_EQ(SEC_E_ARGUMENT, sec_write_typed_key(keyPath().c_str(), &wrongLength));
    EXPECT_EQ(SEC_E_ARGUMENT, sec_write_typed_key(keyPath().c_str(), nullptr));
    // The refused writes must not leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(keyPath()));
    const sec_key_desc none{};
    EXPECT_EQ(SEC_E_ARGUMENT, sec_write_typed_key("", &none));
}

TEST(SecTypedKey, UnwritablePlaceIsAnIoError) {
    sec_key_desc k{};
    ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &k));
    const std::string file = keyPath() + ".plain";
    // The plain file stands where a directory would be needed, so the write fails whatever the
    // user's permissions are. The key itself is valid, which keeps this apart from SEC_E_ARGUMENT.
    writeAll(file, Bytes{1});
    // A path below a regular file can be neither made nor written.
    EXPECT_EQ(SEC_E_IO, sec_write_typed_key((file + "/x.key").c_str(), &k));
    sec_release_typed_key(&k);
}

}  // namespace
