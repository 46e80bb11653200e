// The six native methods of com.kestrel.vaultkit.module.avengine.AmScanner.
//
// Structured values cross as byte arrays holding one version-3 UniAttribute packet: "ak" in and
// "qsr" out for a scan, "vci" out for the header read, "vsi" and "vil" in for an update. A packet
// that does not decode is taken as the struct's defaults. A scan request may also carry the int32
// 1 under "src" (kRequestFromPackage): the package name, version code and size are then read from
// the package file, as the amscan tool reads them, instead of taken from the "ak" value; without
// it (a library that does not know the key ignores it too) the request is scanned as it stands.
// Nothing throws out of an entry point: each ends in catch (...), and no Java exception is left
// pending.
//
// The AMSCAN_* settings (engine/scan_settings.h) are read here and nowhere else in the library:
// once by newObject, whose ScanOptions the scanner keeps for its life (initScanner reloads with
// the same options), and by each update for its pass phrase. newObject's first argument may be a
// String[] of "NAME=value" settings (an app has no environment of its own to set: its index cache
// directory, for one); a name given there wins over the environment and, for AMSCAN_TARGET_SDK,
// over the device's own release, which an Android build takes otherwise. Anything else is ignored.
// The header read needs no setting. The trusted publisher keys are no environment setting: they are
// embedded when the library is built (trusted_keys.h) and go into the scanner's options and into
// every update.
#include "jni/amscanner_jni.h"

#include "apk/apk_file.h"
#include "apk/mapping_pool.h"
#include "apk/package_manifest.h"
#include "codec/uni_attribute.h"
#include "database/amf_database.h"
#include "database/malware_update.h"
#include "engine/scan_settings.h"
#include "engine/scanner.h"
#include "jni/handle_table.h"
#include "jni/jni_values.h"
#include "jni/trusted_keys.h"
#if AMSCAN_PLATFORM_CRYPTO
#include "jni/platform_crypto_jni.h"
#endif
#include "packets/packet_value.h"
#include "packets/packets.h"

#ifdef __ANDROID__
#include <android/api-level.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kiln {
namespace {

// The packet holding `value` under `key`; empty when encoding fails.
template <class T>
Bytes encodePacket(const char* key, const T& value) {
  try {
    UniAttribute packet;
    packet.put(key, value);
    return packet.encode();
  } catch (...) {
    return {};
  }
}

void deliver(JNIEnv* env, jobject holder, const Bytes& packet) {
  jbyteArray array = bufferToByteArray(env, packet);
  setHolderValue(env, holder, array);
  if (array != nullptr) env->DeleteLocalRef(array);
}

const char* environmentValue(const char* name) { return std::getenv(name); }

void clearPendingException(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// The "NAME=value" strings of `settings` when it is a String[] (at most kMaxPassedSettings of
// them); nothing for null or any other object.
constexpr jsize kMaxPassedSettings = 64;

std::map<std::string, std::string> passedSettings(JNIEnv* env, jobject settings) {
  std::map<std::string, std::string> passed;
  if (settings == nullptr) return passed;
  jclass strings = env->FindClass("[Ljava/lang/String;");
  if (strings == nullptr) {
    clearPendingException(env);
    return passed;
  }
  const bool isStrings = env->IsInstanceOf(settings, strings) == JNI_TRUE;
  env->DeleteLocalRef(strings);
  if (!isStrings) return passed;
  const auto array = static_cast<jobjectArray>(settings);
  const jsize count = std::min(env->GetArrayLength(array), kMaxPassedSettings);
  for (jsize i = 0; i < count; ++i) {
    auto item = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    const std::string text = javaStringToString(env, item);
    if (item != nullptr) env->DeleteLocalRef(item);
    const size_t equals = text.find('=');
    if (equals != std::string::npos && equals > 0) {
      passed[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  return passed;
}

jint newObject(JNIEnv* env, jobject settings, jstring databasePath) {
#if AMSCAN_PLATFORM_CRYPTO
  // The device library checks package signers through java.security; this runs on an app thread,
  // whose class loader finds the app's classes (a scan may run on a thread the JVM does not know).
  installPlatformCrypto(env);
#endif
  const std::map<std::string, std::string> passed = passedSettings(env, settings);
  const auto passedValue = [&passed](const char* name) -> const char* {
    const auto found = passed.find(name);
    return found != passed.end() ? found->second.c_str() : nullptr;
  };
  ScanOptions options;
  applySettings(environmentValue, options);
#ifdef __ANDROID__
  setDeviceSdk(options, android_get_device_api_level());
#endif
  applySettings(passedValue, options);
  options.trustedKeys = builtInTrustedKeys();
  auto scanner = std::make_shared<Scanner>(javaStringToString(env, databasePath), options);
  return HandleTable::process().add(std::move(scanner));
}

// The index is rebuilt in a new Scanner with the same options and swapped in only when the load
// succeeds, so scans already running keep the index they started with and a failed load leaves
// the old one.
jint initScanner(jint handle) {
  HandleTable& table = HandleTable::process();
  const std::shared_ptr<Scanner> current = table.find(handle);
  if (current == nullptr) return kDbFailed;
  auto fresh = std::make_shared<Scanner>(current->path(), current->options());
  const DbLoadResult result = fresh->initialize();
  if (result.ok()) table.replace(handle, std::move(fresh));
  return result.code();
}

jint loadAmfHeader(JNIEnv* env, jstring databasePath, jobject holder) {
  const std::string path = javaStringToString(env, databasePath);
  VirusClientInfo info;
  const int result = readAmfHeader(path, info.dataVersion, info.formatVersion);
  deliver(env, holder, encodePacket(kClientInfoKey, info));
  return result;
}

// The verdict of a scan that ran out of memory, encoded while memory was plentiful (when the
// library is loaded), so that the holder still hears "not analysed" when nothing more can be
// allocated.
AvScanResult outOfMemoryResult() {
  AvScanResult result;
  result.analysisStatus = kAnalysisOutOfMemory;
  result.analysisReason = "out of memory";
  return result;
}

const Bytes kOutOfMemoryPacket = encodePacket(kScanResultKey, outOfMemoryResult());

constexpr const char* kRequestSourceKey = "src";
constexpr int32_t kRequestFromPackage = 1;

bool requestFromPackage(const Bytes& request) {
  int32_t source = 0;
  return decodePacketValue(request, kRequestSourceKey, source) && source == kRequestFromPackage;
}

// Opens the package of `key` with the scanner's reading rules and, when it opens, replaces the
// request's package name and version code by its manifest's (empty and 0 when the manifest cannot
// be read) and its size by the file's: the request the tool builds for the same file. The open
// package is handed on to the scan; a package that does not open is left to the scan, which
// reports why.
std::unique_ptr<ApkFile> describeFromPackage(const Scanner& scanner, ApkKey& key) {
  const ApkOptions& options = scanner.options().apk;
  auto package = std::make_unique<ApkFile>(options);
  if (package->open(key.apkPath) != kApkOk) return nullptr;
  ManifestInfo manifest;  // left empty by a manifest that cannot be read
  std::string problem;
  readPackageManifest(package->zip(), !options.strictFormats, manifest, problem);
  key.packageName = manifest.packageName;
  key.versionCode = manifest.versionCode;
  const uint64_t size = package->zip().file().size();
  key.apkSize = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
  return package;
}

// Every path gives the holder a packet: a scan's own, else (memory gone) the one made at load.
jint scanApk(JNIEnv* env, jint handle, jbyteArray request, jobject holder) {
  Bytes packet;
  try {
    const Bytes requestBytes = byteArrayToBuffer(env, request);
    ApkKey key;
    decodePacketValue(requestBytes, kApkKeyKey, key);
    AvScanResult result;
    if (const std::shared_ptr<Scanner> scanner = HandleTable::process().find(handle)) {
      std::unique_ptr<ApkFile> package;
      if (requestFromPackage(requestBytes)) package = describeFromPackage(*scanner, key);
      scanner->scanPackage(key, std::move(package), result, nullptr, nullptr);
      // An app's thread may not scan again for a long time: the memory this one keeps for its
      // next scan is left for the kernel to take back.
      if (MappingPool* pool = MappingPool::local()) pool->rest();
    } else {
      // An unknown or deleted handle gets the verdict of a default request, which analysed
      // nothing (unless the strict setting asks for the first verdicts, which had no status).
      ScanOptions settings;
      applySettings(environmentValue, settings);
      if (!settings.apk.strictFormats) {
        result.analysisStatus = kAnalysisPackageUnreadable;
        result.analysisReason = "no scanner for this handle";
      }
    }
    packet = encodePacket(kScanResultKey, result);
  } catch (const std::bad_alloc&) {
    packet.clear();
  }
  deliver(env, holder, packet.empty() ? kOutOfMemoryPacket : packet);
  return 0;
}

jint updateMalwareInfo(JNIEnv* env, jstring databasePath, jbyteArray serverInfo,
                       jbyteArray virusList) {
  VirusServerInfo server;
  decodePacketValue(byteArrayToBuffer(env, serverInfo), kServerInfoKey, server);
  // The signature covers the "vil" bytes exactly as they came, not a re-encoding of the list.
  const Bytes listBytes = byteArrayToBuffer(env, virusList);
  std::vector<VirusInfo> list;
  decodePacketValue(listBytes, kVirusListKey, list);
  return updateDatabaseFile(javaStringToString(env, databasePath), server, list,
                            passphraseFromSettings(environmentValue), builtInTrustedKeys(),
                            listBytes);
}

}  // namespace
}  // namespace kiln

extern "C" {

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_newObject(
    JNIEnv* env, jclass, jobject settings, jstring databasePath) {
  try {
    return kiln::newObject(env, settings, databasePath);
  } catch (...) {
    kiln::clearPendingException(env);
    return kiln::kNoHandle;
  }
}

JNIEXPORT jint JNICALL
Java_com_kestrel_vaultkit_module_avengine_AmScanner_initScanner(JNIEnv* env, jclass, jint handle) {
  try {
    return kiln::initScanner(handle);
  } catch (...) {
    kiln::clearPendingException(env);
    return kiln::kDbFailed;
  }
}

JNIEXPORT void JNICALL
Java_com_kestrel_vaultkit_module_avengine_AmScanner_deleteObject(JNIEnv* env, jclass, jint handle) {
  try {
    kiln::HandleTable::process().remove(handle);
  } catch (...) {
    kiln::clearPendingException(env);
  }
}

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_nativeLoadAmfHeaderBytes(
    JNIEnv* env, jclass, jobject, jstring databasePath, jobject holder) {
  try {
    return kiln::loadAmfHeader(env, databasePath, holder);
  } catch (...) {
    kiln::clearPendingException(env);
    return kiln::kDbFailed;
  }
}

JNIEXPORT jint JNICALL Java_com_kestrel_vaultkit_module_avengine_AmScanner_scanApkBytes(
    JNIEnv* env, jclass, jint handle, jbyteArray request, jobject holder) {
  try {
    return kiln::scanApk(env, handle, request, holder);
  } catch (...) {
    kiln::clearPendingException(env);
    try {
      kiln::deliver(env, holder, kiln::kOutOfMemoryPacket);
    } catch (...) {
      kiln::clearPendingException(env);
    }
    return 0;
  }
}

JNIEXPORT jint JNICALL
Java_com_kestrel_vaultkit_module_avengine_AmScanner_nativeUpdateMalwareInfoBytes(
    JNIEnv* env, jclass, jobject, jstring databasePath, jbyteArray serverInfo,
    jbyteArray virusList) {
  try {
    return kiln::updateMalwareInfo(env, databasePath, serverInfo, virusList);
  } catch (...) {
    kiln::clearPendingException(env);
    return kiln::kDbFailed;
  }
}

}  // extern "C"
