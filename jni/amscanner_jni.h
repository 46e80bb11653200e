// The native methods of the managed class com.kestrel.vaultkit.module.avengine.AmScanner, the
// only symbols libamscanner.so exports. All are static methods of the class.
//
//   int newObject(Object settings, String databasePath)    a handle, never 0 (0: out of memory);
//                                                          settings: null or a String[] of "NAME=value"
//   int initScanner(int handle)                             0, -1 cannot open, -2 other failure
//                                                           or an unknown handle
//   void deleteObject(int handle)                           unknown handles and 0 do nothing
//   int nativeLoadAmfHeaderBytes(Object ignored, String databasePath, Object holder)
//       0, -1, -2 as the header read; holder.set receives a "vci" packet in every case
//   int scanApkBytes(int handle, byte[] request, Object holder)
//       0; holder.set receives the "qsr" packet of the verdict ("ak" request in)
//   int nativeUpdateMalwareInfoBytes(Object ignored, String databasePath, byte[] serverInfo,
//                                    byte[] virusList)
//       0 saved, -1 the file cannot be created, -2 other failure ("vsi" and "vil" in)
//
// A holder is any object with an instance method void set(Object); it receives a byte[] (null
// when the packet could not be encoded). Any thread may call any method; handles are checked.
//
// Settings come from the AMSCAN_* environment variables (engine/scan_settings.h) and from the
// String[] newObject may be given (which wins): newObject reads
// them once and the scanner keeps them for its life, across initScanner; the update reads
// AMSCAN_PASSPHRASE on each call. A change of the environment reaches a scanner made after it.
#ifndef AMSCAN_JNI_AMSCANNER_JNI_H_
#define AMSCAN_JNI_AMSCANNER_JNI_H_

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_newObject(
    JNIEnv* env, jclass cls, jobject settings, jstring databasePath);

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_initScanner(JNIEnv* env,
                                                                                       jclass cls,
                                                                                       jint handle);

JNIEXPORT void JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_deleteObject(
    JNIEnv* env, jclass cls, jint handle);

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_nativeLoadAmfHeaderBytes(
    JNIEnv* env, jclass cls, jobject ignored, jstring databasePath, jobject holder);

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_scanApkBytes(
    JNIEnv* env, jclass cls, jint handle, jbyteArray request, jobject holder);

JNIEXPORT jint JNICALL
Java_com_kestrel_vaultkit_module_avengine_AmScanner_nativeUpdateMalwareInfoBytes(
    JNIEnv* env, jclass cls, jobject ignored, jstring databasePath, jbyteArray serverInfo,
    jbyteArray virusList);

#ifdef __cplusplus
}
#endif

#endif  // AMSCAN_JNI_AMSCANNER_JNI_H_
