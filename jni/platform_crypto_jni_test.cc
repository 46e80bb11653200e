// The platform's crypto through a real JVM: the class PlatformCrypto as compiled for the app,
// reached by the functions installPlatformCrypto sets, from the thread that installed them and
// from threads the JVM does not know.
#include "jni/platform_crypto_jni.h"

#include "crypto/platform_crypto.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The JVM keeps what it allocates for the life of the process; under LeakSanitizer that is no
// leak of the library's.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjava.so\nleak:libjli.so\nleak:libzip.so\nleak:libnio.so\n";
}
#endif

namespace kiln {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kClassFile = "com/kestrel/vaultkit/module/avengine/PlatformCrypto.class";

// One JVM for the process (a process can create only one), its class path a directory that
// holds no class until a test copies PlatformCrypto there.
struct Jvm {
  fixtures::TempDir classes;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;

  Jvm() {
    std::string path = "-Djava.class.path=" + classes.path();
    JavaVMOption options[] = {{path.data(), nullptr}, {const_cast<char*>("-Xrs"), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    void* created = nullptr;
    if (JNI_CreateJavaVM(&vm, &created, &args) == JNI_OK) env = static_cast<JNIEnv*>(created);
  }

  void addPlatformCrypto() const {
    const std::filesystem::path target = std::filesystem::path(classes.path()) / kClassFile;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(std::filesystem::path(AMSCAN_JAVA_CLASSES) / kClassFile, target,
                               std::filesystem::copy_options::overwrite_existing);
  }
};

Jvm& jvm() {
  static Jvm* instance = new Jvm();
  return *instance;
}

struct Signed {
  Bytes spki, data, signature;
};

// An ECDSA P-256 signature by OpenSSL, and the key as a SubjectPublicKeyInfo.
Signed ecdsaSigned() {
  Signed out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key.get(), &der);
  out.spki.assign(der, der + size);
  OPENSSL_free(der);
  out.data.assign(1000, 0x5a);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx.get(), nullptr, &length, out.data.data(), out.data.size());
  out.signature.resize(length);
  EVP_DigestSign(ctx.get(), out.signature.data(), &length, out.data.data(), out.data.size());
  out.signature.resize(length);
  return out;
}

bool verified(const Signed& s) {
  return platformVerify("SHA256withECDSA", s.spki, s.data, s.signature, 0);
}

// The JVM's state of the calling thread after the call: attached or not.
bool threadAttached() {
  void* env = nullptr;
  return jvm().vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK;
}

TEST(PlatformCryptoJniTest, ChecksFailUntilTheClassIsFoundThenGoToJava) {
  Jvm& java = jvm();
  ASSERT_NE(java.env, nullptr);
  const Signed s = ecdsaSigned();
  Bytes damaged = s.signature;
  damaged[damaged.size() - 3] ^= 0x01;

  // A minifier removed the class: nothing is installed, no exception is left pending.
  installPlatformCrypto(java.env);
  EXPECT_FALSE(java.env->ExceptionCheck());
  EXPECT_FALSE(verified(s));

  java.addPlatformCrypto();
  installPlatformCrypto(java.env);
  EXPECT_TRUE(verified(s));
  EXPECT_FALSE(platformVerify("SHA256withECDSA", s.spki, s.data, damaged, 0));
  EXPECT_FALSE(platformVerify("SHA256withRSA", s.spki, s.data, s.signature, 0));
  EXPECT_FALSE(platformVerify("SHA256withECDSA", {}, s.data, s.signature, 0));

  std::array<uint8_t, 48> digest{};
  EXPECT_TRUE(platformDigest("SHA-384", s.data, digest, 48));
  EXPECT_FALSE(platformDigest("SHA-1", s.data, digest, 48));  // 20 bytes, not 48
  EXPECT_FALSE(platformDigest("NO-SUCH-DIGEST", s.data, digest, 20));
  EXPECT_FALSE(java.env->ExceptionCheck());

  // An exception of the caller's that is pending: no call into Java, the check fails, the
  // exception stays for the caller.
  jclass error = java.env->FindClass("java/lang/IllegalStateException");
  ASSERT_EQ(java.env->ThrowNew(error, "pending"), 0);
  EXPECT_FALSE(verified(s));
  EXPECT_TRUE(java.env->ExceptionCheck());
  java.env->ExceptionClear();
  java.env->DeleteLocalRef(error);
  EXPECT_TRUE(verified(s));

  // Threads the JVM does not know are attached for the call and detached after it, many of
  // them at once and one after another.
  std::vector<std::thread> threads;
  std::vector<int> results(8, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      bool all = true;
      for (int round = 0; round < 20; ++round) all = all && verified(s) && !threadAttached();
      results[i] = all && !platformVerify("SHA256withECDSA", s.spki, s.data, damaged, 0) ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int result : results) EXPECT_EQ(result, 1);
  EXPECT_TRUE(threadAttached());  // the installing thread keeps its own attachment
}

}  // namespace
}  // namespace kiln
