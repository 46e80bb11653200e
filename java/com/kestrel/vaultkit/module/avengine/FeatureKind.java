package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;

/**
 * The kinds of feature a record lists, under the names of the rule file ({@code "kind"} in
 * docs/rules.md, which gives each kind's text form and what it matches). A record matches a
 * package when every one of its features holds; a feature whose text lists several values
 * ({@code a|b}) holds when any of them does.
 */
public enum FeatureKind {
  /** {@code name|name...}: the package name equals a listed name. */
  PACKAGE_NAME("PackageName", 1001),
  /** {@code digest|digest...}: the signing certificate's MD5 (32 hex digits, any case). */
  CERT_MD5("CertMd5", 1002),
  /** {@code bytes|bytes...}: the package file's size. */
  APK_SIZE("ApkSize", 1003),
  /** {@code prefix|prefix...}: a class defined in the package has a dotted name with the prefix. */
  CLASS_PREFIX("ClassPrefix", 1004),
  /** {@code suffix|suffix...}: a class name ends with a listed suffix. */
  CLASS_SUFFIX("ClassSuffix", 1005),
  /** {@code name|size|crc}: an entry of the archive ({@code *} for any size or CRC). */
  ZIP_ENTRY("ZipEntry", 1006),
  /** {@code string|string...}: a string of a DEX string table ({@code \|} escapes a bar). */
  CONSTANT_STRING("ConstantString", 1007),
  /** {@code low-high|low-high...}: the version code lies in a range, both ends included. */
  APK_VERSION("ApkVersion", 1008),
  /** {@code count|suffix|suffix...}: at least count of the suffixes end some class name. */
  MIN_CLASS_SUFFIX("MinClassSuffix", 1009),
  /** {@code digest|digest...}: the SHA-256 of the whole package file (64 hex digits). */
  PACKAGE_SHA256("PackageSha256", 1010),
  /** {@code digest|digest...}: the SHA-256 of one of the package's DEX images. */
  DEX_SHA256("DexSha256", 1011);

  // An update carries a feature's type with this bit set, as the server sends it.
  private static final int SERVER_CODE_BIT = 0x4000;

  private final String ruleName;
  private final int type;

  FeatureKind(String ruleName, int type) {
    this.ruleName = ruleName;
    this.type = type;
  }

  /** The kind's name in a rule file, such as {@code "ClassPrefix"}. */
  @NonNull
  public String ruleName() {
    return ruleName;
  }

  /** The feature code of an update ({@code VirusFeature.code}): the type plus 0x4000. */
  public int serverCode() {
    return type | SERVER_CODE_BIT;
  }

  /** The kind a rule file names {@code ruleName} (case-sensitive); null when there is none. */
  @Nullable
  public static FeatureKind byRuleName(@Nullable String ruleName) {
    for (FeatureKind kind : values()) {
      if (kind.ruleName.equals(ruleName)) return kind;
    }
    return null;
  }
}
