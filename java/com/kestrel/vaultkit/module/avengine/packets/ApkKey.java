package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvInputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvStruct;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import java.util.Objects;

/**
 * The package to scan, the "ak" request. A new key holds empty strings and zeros. Tags 0 to 5 are
 * required when read, 6 and 7 optional.
 */
public final class ApkKey implements TlvStruct {
  public static final String TYPE_NAME = "ORBIS.ApkKey";
  public static final TlvCodec<ApkKey> CODEC = TlvCodec.struct(ApkKey::new);

  /** Tag 0: the package name, as {@code PackageInfo.packageName}. */
  public String packageName = "";
  /** Tag 1: carried into the result unchanged. */
  public String text1 = "";
  /** Tag 2: the signing certificate's MD5 as hexadecimal text; empty: the scan computes it. */
  public String certMd5 = "";
  /** Tag 3: carried into the result unchanged. */
  public String text3 = "";
  /** Tag 4: the version code of the package. */
  public int versionCode;
  /** Tag 5: the size of the package file in bytes. */
  public int apkSize;
  /** Tag 6: the path of the package file to open, such as {@code ApplicationInfo.sourceDir}. */
  public String apkPath = "";
  /** Tag 7: carried into the result unchanged. */
  public int number7;

  public ApkKey() {}

  /** A request for an installed package: its name, version code, file path and file size. */
  public ApkKey(String packageName, int versionCode, String apkPath, int apkSize) {
    this.packageName = packageName;
    this.versionCode = versionCode;
    this.apkPath = apkPath;
    this.apkSize = apkSize;
  }

  @Override
  @NonNull
  public String typeName() {
    return TYPE_NAME;
  }

  @Override
  public void writeFields(@NonNull TlvOutputStream out) {
    out.writeString(packageName, 0);
    out.writeString(text1, 1);
    out.writeString(certMd5, 2);
    out.writeString(text3, 3);
    out.writeInt32(versionCode, 4);
    out.writeInt32(apkSize, 5);
    out.writeString(apkPath, 6);
    out.writeInt32(number7, 7);
  }

  @Override
  public void readFields(@NonNull TlvInputStream in) {
    packageName = in.readString(0, TlvType.REQUIRED, packageName);
    text1 = in.readString(1, TlvType.REQUIRED, text1);
    certMd5 = in.readString(2, TlvType.REQUIRED, certMd5);
    text3 = in.readString(3, TlvType.REQUIRED, text3);
    versionCode = in.readInt32(4, TlvType.REQUIRED, versionCode);
    apkSize = in.readInt32(5, TlvType.REQUIRED, apkSize);
    apkPath = in.readString(6, TlvType.OPTIONAL, apkPath);
    number7 = in.readInt32(7, TlvType.OPTIONAL, number7);
  }

  @Override
  public boolean equals(@Nullable Object o) {
    if (!(o instanceof ApkKey)) return false;
    ApkKey k = (ApkKey) o;
    return packageName.equals(k.packageName) && text1.equals(k.text1)
        && certMd5.equals(k.certMd5) && text3.equals(k.text3) && versionCode == k.versionCode
        && apkSize == k.apkSize && apkPath.equals(k.apkPath) && number7 == k.number7;
  }

  @Override
  public int hashCode() {
    return Objects.hash(packageName, text1, certMd5, text3, versionCode, apkSize, apkPath, number7);
  }

  @Override
  @NonNull
  public String toString() {
    return "ApkKey{packageName=" + packageName + ", certMd5=" + certMd5 + ", versionCode="
        + versionCode + ", apkSize=" + apkSize + ", apkPath=" + apkPath + ", text1=" + text1
        + ", text3=" + text3 + ", number7=" + number7 + "}";
  }
}
