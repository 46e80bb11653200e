/*
 * Copies Java strings and byte arrays into native values, builds Java arrays from native bytes,
 * and passes a value to a Java object through its set method. Small guard classes tie each
 * borrowed pointer or reference to a scope, so early returns release it too. Where a call reports
 * failure by null, the pending exception is cleared before going on, because most JNI functions
 * must not be called with one pending.
 */
#include "jni/jni_values.h"

#include <cstring>
#include <limits>

namespace kiln {
namespace {

void clearPendingException(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// Borrows a string's characters for one scope. The text must not be null, as the constructor hands
// it straight to the runtime. Copying is disabled because two owners would release the same
// pointer twice.
class StringChars {
 public:
  StringChars(JNIEnv* env, jstring text)
      : env_(env), text_(text), chars_(env->GetStringUTFChars(text, nullptr)) {}
  ~StringChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  StringChars(const StringChars&) = delete;
  StringChars& operator=(const StringChars&) = delete;
  StringChars(StringChars&&) = delete;
  StringChars& operator=(StringChars&&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

// The elements may be the array's own storage or a copy, so the pointer is valid only until the
// destructor runs.
class ByteElements {
 public:
  ByteElements(JNIEnv* env, jbyteArray array)
      : env_(env), array_(array), bytes_(env->GetByteArrayElements(array, nullptr)) {}
  // Nothing was written, so nothing needs copying back.
  ~ByteElements() {
    if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
  }
  ByteElements(const ByteElements&) = delete;
  ByteElements& operator=(const ByteElements&) = delete;
  ByteElements(ByteElements&&) = delete;
  ByteElements& operator=(ByteElements&&) = delete;
  const jbyte* get() const { return bytes_; }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_;
};

// Drops the reference at the end of the scope; otherwise it would last until the native method
// returns to Java.
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject ref) : env_(env), ref_(ref) {}
  ~LocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  LocalRef(LocalRef&&) = delete;
  LocalRef& operator=(LocalRef&&) = delete;

 private:
  JNIEnv* env_;
  jobject ref_;
};

}  // namespace

std::string javaStringToString(JNIEnv* env, jstring text) {
  if (text == nullptr) return {};
  const StringChars chars(env, text);
  if (chars.get() == nullptr) {
    clearPendingException(env);
    return {};
  }
  // Copied while the characters are still borrowed. A zero character inside the Java string
  // arrives as the two bytes C0 80, so strlen does not stop at it.
  return std::string(chars.get(), std::strlen(chars.get()));
}

Bytes byteArrayToBuffer(JNIEnv* env, jbyteArray array) {
  if (array == nullptr) return {};
  const jsize length = env->GetArrayLength(array);
  if (length <= 0) return {};
  const ByteElements elements(env, array);
  if (elements.get() == nullptr) {
    clearPendingException(env);
    return {};
  }
  const auto* first = reinterpret_cast<const uint8_t*>(elements.get());
  // The bytes are reinterpreted, not converted by value range: a Java -1 becomes 255.
  return Bytes(first, first + length);
}

jbyteArray bufferToByteArray(JNIEnv* env, const Bytes& buffer) {
  // Checked before the cast below, since a size above 2147483647 does not fit in jsize.
  if (buffer.empty() || buffer.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    return nullptr;
  }
  const auto size = static_cast<jsize>(buffer.size());
  jbyteArray array = env->NewByteArray(size);
  if (array == nullptr) {
    clearPendingException(env);
    return nullptr;
  }
  env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(buffer.data()));
  return array;
}

void setHolderValue(JNIEnv* env, jobject holder, jobject value) {
  if (holder == nullptr) return;
  jclass cls = env->GetObjectClass(holder);
  const LocalRef release(env, cls);
  if (cls == nullptr) {
    clearPendingException(env);
    return;
  }
  // The signature must match exactly: a class that has only set(String) is not accepted.
  jmethodID set = env->GetMethodID(cls, "set", "(Ljava/lang/Object;)V");
  if (set == nullptr) {
    clearPendingException(env);  // NoSuchMethodError
    return;
  }
  // A null value is passed on as well, so the holder is still called when no array could be made.
  env->CallVoidMethod(holder, set, value);
  clearPendingException(env);
}

}  // namespace kiln
