// Conversions between the managed runtime's values and the library's, for the entry points.
//
// Every function takes the calling thread's JNIEnv, releases what it borrowed from the runtime
// before it returns, and leaves no Java exception pending (one raised inside, such as
// NoSuchMethodError or OutOfMemoryError, is cleared). Null references are accepted everywhere.
#ifndef AMSCAN_JNI_JNI_VALUES_H_
#define AMSCAN_JNI_JNI_VALUES_H_

#include "codec/tlv_format.h"

#include <jni.h>

#include <string>

namespace kiln {

// The modified-UTF-8 bytes of `text` up to its terminating zero; empty for null or when the
// runtime cannot hand them out.
std::string javaStringToString(JNIEnv* env, jstring text);

// A copy of the bytes of `array`; empty for null or when the elements cannot be obtained.
Bytes byteArrayToBuffer(JNIEnv* env, jbyteArray array);

// A new local byte array holding `buffer`; null for an empty buffer, one too large for a Java
// array, or when the array cannot be allocated. The caller deletes the local reference.
jbyteArray bufferToByteArray(JNIEnv* env, const Bytes& buffer);

// Calls holder.set(value) when the holder's class has an instance method void set(Object).
// Nothing happens for a null holder or one without that method; an exception thrown by set is
// cleared.
void setHolderValue(JNIEnv* env, jobject holder, jobject value);

}  // namespace kiln

#endif  // AMSCAN_JNI_JNI_VALUES_H_
