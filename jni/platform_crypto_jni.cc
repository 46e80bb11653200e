// The functions of crypto/platform_crypto.h, calling the static methods of PlatformCrypto.
//
// The JavaVM, the class (a global reference) and the method ids are kept from the first
// newObject, which runs on an app thread whose class loader sees the app's classes; a thread the
// JavaVM does not know (no JNIEnv) is attached for the call and detached after it. Each call
// works in a local frame of its own, so a scan that checks many signatures leaves no local
// references behind, and a Java exception raised in it is cleared and counts as a failed check.
#include "jni/platform_crypto_jni.h"

#include "crypto/platform_crypto.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

namespace kiln {
namespace {

constexpr const char* kClassName = "com/kestrel/vaultkit/module/avengine/PlatformCrypto";
constexpr jint kJniVersion = JNI_VERSION_1_6;

struct JavaSide {
  JavaVM* vm = nullptr;
  jclass cls = nullptr;
  jmethodID verify = nullptr;
  jmethodID digest = nullptr;
};

// Written once under the lock, before the functions that read it are installed.
JavaSide java;
std::mutex installLock;

// The calling thread's JNIEnv, attaching the thread when it has none; detaches on destruction
// what it attached.
class ThreadEnv {
 public:
  ThreadEnv() {
    void* env = nullptr;
    const jint state = java.vm->GetEnv(&env, kJniVersion);
    if (state == JNI_OK) {
      env_ = static_cast<JNIEnv*>(env);
    } else if (state == JNI_EDETACHED && attach()) {
      attached_ = true;
    }
  }
  ~ThreadEnv() {
    if (attached_) java.vm->DetachCurrentThread();
  }
  ThreadEnv(const ThreadEnv&) = delete;
  ThreadEnv& operator=(const ThreadEnv&) = delete;

  JNIEnv* get() const { return env_; }

 private:
  bool attach() {
#ifdef __ANDROID__
    return java.vm->AttachCurrentThread(&env_, nullptr) == JNI_OK;
#else
    void* env = nullptr;
    if (java.vm->AttachCurrentThread(&env, nullptr) != JNI_OK) return false;
    env_ = static_cast<JNIEnv*>(env);
    return true;
#endif
  }

  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// A local frame for the references one call makes, popped with them on destruction.
class LocalFrame {
 public:
  explicit LocalFrame(JNIEnv* env) : env_(env), pushed_(env->PushLocalFrame(8) == 0) {
    if (!pushed_) env_->ExceptionClear();
  }
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

  bool pushed() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

// A new byte array of `bytes` in the current frame; null when it is too large or cannot be made.
jbyteArray arrayOf(JNIEnv* env, std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) return nullptr;
  const auto size = static_cast<jsize>(bytes.size());
  jbyteArray array = env->NewByteArray(size);
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(bytes.data()));
  return env->ExceptionCheck() ? nullptr : array;
}

// True and nothing pending when no exception was raised; a raised one is cleared.
bool noException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return true;
  env->ExceptionClear();
  return false;
}

// A thread's JNIEnv may call into Java unless it has none or an exception of its caller is
// pending, which is the caller's to handle (JNI allows no call then): the check fails.
bool usable(JNIEnv* env) { return env != nullptr && !env->ExceptionCheck(); }

bool javaVerify(const char* algorithm, std::span<const uint8_t> spki, std::span<const uint8_t> data,
                std::span<const uint8_t> signature, int saltLength) {
  const ThreadEnv thread;
  JNIEnv* env = thread.get();
  if (!usable(env)) return false;
  const LocalFrame frame(env);
  if (!frame.pushed()) return false;
  jstring name = env->NewStringUTF(algorithm);
  jbyteArray key = name != nullptr ? arrayOf(env, spki) : nullptr;
  jbyteArray message = key != nullptr ? arrayOf(env, data) : nullptr;
  jbyteArray sig = message != nullptr ? arrayOf(env, signature) : nullptr;
  if (sig == nullptr) {
    noException(env);
    return false;
  }
  const jboolean verified =
      env->CallStaticBooleanMethod(java.cls, java.verify, name, key, message, sig, saltLength);
  return noException(env) && verified == JNI_TRUE;
}

size_t javaDigest(const char* algorithm, std::span<const uint8_t> data, std::span<uint8_t> out) {
  const ThreadEnv thread;
  JNIEnv* env = thread.get();
  if (!usable(env)) return 0;
  const LocalFrame frame(env);
  if (!frame.pushed()) return 0;
  jstring name = env->NewStringUTF(algorithm);
  jbyteArray message = name != nullptr ? arrayOf(env, data) : nullptr;
  if (message == nullptr) {
    noException(env);
    return 0;
  }
  auto digest =
      static_cast<jbyteArray>(env->CallStaticObjectMethod(java.cls, java.digest, name, message));
  if (!noException(env) || digest == nullptr) return 0;
  const jsize size = env->GetArrayLength(digest);
  if (size <= 0 || static_cast<size_t>(size) > out.size()) return 0;
  env->GetByteArrayRegion(digest, 0, size, reinterpret_cast<jbyte*>(out.data()));
  return noException(env) ? static_cast<size_t>(size) : 0;
}

bool lookUp(JNIEnv* env, JavaSide& side) {
  if (env->GetJavaVM(&side.vm) != JNI_OK) return false;
  jclass local = env->FindClass(kClassName);
  if (local == nullptr) return false;
  side.verify = env->GetStaticMethodID(local, "verify", "(Ljava/lang/String;[B[B[BI)Z");
  side.digest = env->GetStaticMethodID(local, "digest", "(Ljava/lang/String;[B)[B");
  if (side.verify != nullptr && side.digest != nullptr) {
    side.cls = static_cast<jclass>(env->NewGlobalRef(local));
  }
  env->DeleteLocalRef(local);
  return side.cls != nullptr;
}

}  // namespace

void installPlatformCrypto(JNIEnv* env) {
  const std::lock_guard<std::mutex> lock(installLock);
  if (java.cls != nullptr) return;
  JavaSide side;
  if (!lookUp(env, side)) {
    env->ExceptionClear();
    return;
  }
  java = side;
  setPlatformCrypto({.verify = javaVerify, .digest = javaDigest});
}

}  // namespace kiln
