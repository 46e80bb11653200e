// The platform's crypto of the device library (crypto/platform_crypto.h) through the managed class
// com.kestrel.vaultkit.module.avengine.PlatformCrypto: java.security's Signature, KeyFactory and
// MessageDigest, which Android provides on every device.
#ifndef AMSCAN_JNI_PLATFORM_CRYPTO_JNI_H_
#define AMSCAN_JNI_PLATFORM_CRYPTO_JNI_H_

#include <jni.h>

namespace kiln {

// Looks up the class and its methods with the caller's class loader (call it from a native
// method of the app's own classes: newObject) and installs the functions; later calls do nothing
// once that succeeded. When the class is missing (left out by a minifier), nothing is installed
// and every check that needs the platform fails.
void installPlatformCrypto(JNIEnv* env);

}  // namespace kiln

#endif  // AMSCAN_JNI_PLATFORM_CRYPTO_JNI_H_
