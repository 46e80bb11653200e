package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.packets.ApkKey;
import com.kestrel.vaultkit.module.avengine.packets.AvScanResult;
import com.kestrel.vaultkit.module.avengine.packets.VirusClientInfo;
import com.kestrel.vaultkit.module.avengine.packets.VirusFeature;
import com.kestrel.vaultkit.module.avengine.packets.VirusInfo;
import com.kestrel.vaultkit.module.avengine.packets.VirusServerInfo;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The canonical text of a decoded value, as packet_peer writes it for the C++ value: a struct
 * "{tag=value;...}", a list "[value;...]", integers in decimal, strings "s" + hex of the UTF-8
 * bytes, byte strings "b" + hex; fields left out at their default only when set.
 */
final class Dump {
  private final List<String> fields = new ArrayList<>();

  private Dump() {}

  static String of(Object value) {
    if (value instanceof ApkKey) return apkKey((ApkKey) value);
    if (value instanceof AvScanResult) return scanResult((AvScanResult) value);
    if (value instanceof VirusClientInfo) return clientInfo((VirusClientInfo) value);
    if (value instanceof VirusServerInfo) return serverInfo((VirusServerInfo) value);
    if (value instanceof List) {
      List<String> items = new ArrayList<>();
      for (Object item : (List<?>) value) items.add(of(item));
      return "[" + String.join(";", items) + "]";
    }
    if (value instanceof VirusInfo) return virusInfo((VirusInfo) value);
    if (value instanceof VirusFeature) return feature((VirusFeature) value);
    throw new IllegalArgumentException("no dump for " + value);
  }

  private Dump add(int tag, Object value) {
    String text;
    if (value instanceof String) {
      text = "s" + Hex.of(((String) value).getBytes(StandardCharsets.UTF_8));
    } else if (value instanceof byte[]) {
      text = "b" + Hex.of((byte[]) value);
    } else if (value instanceof Number) {
      text = String.valueOf(value);
    } else {
      text = of(value);
    }
    fields.add(tag + "=" + text);
    return this;
  }

  private String done() {
    return "{" + String.join(";", fields) + "}";
  }

  private static String apkKey(ApkKey k) {
    return new Dump().add(0, k.packageName).add(1, k.text1).add(2, k.certMd5).add(3, k.text3)
        .add(4, k.versionCode).add(5, k.apkSize).add(6, k.apkPath).add(7, k.number7).done();
  }

  private static String scanResult(AvScanResult r) {
    Dump d = new Dump().add(0, r.apkKey).add(1, r.category).add(2, r.text8).add(3, r.text6)
        .add(4, r.number4).add(5, r.virusId).add(6, r.text5).add(7, r.text10);
    if (r.analysisStatus != 0) d.add(8, r.analysisStatus);
    if (!r.analysisReason.isEmpty()) d.add(9, r.analysisReason);
    return d.done();
  }

  private static String clientInfo(VirusClientInfo v) {
    return new Dump().add(0, v.dataVersion).add(1, v.formatVersion).done();
  }

  private static String serverInfo(VirusServerInfo v) {
    Dump d = new Dump().add(0, v.text0).add(1, v.number1).add(2, v.number2).add(3, v.dataVersion)
        .add(4, v.text4).add(5, v.text5).add(6, v.text6);
    if (v.updateSignature.length != 0) d.add(7, v.updateSignature);
    return d.done();
  }

  private static String virusInfo(VirusInfo v) {
    return new Dump().add(0, v.id).add(1, v.name1).add(2, v.number2).add(3, v.flag3)
        .add(4, v.text4).add(5, v.features).add(6, v.category).add(7, v.number7).add(8, v.text8)
        .add(9, v.action).add(10, v.number10).add(11, v.priority).add(12, v.number12)
        .add(13, v.text13).add(14, v.number14).done();
  }

  private static String feature(VirusFeature f) {
    return new Dump().add(0, f.code).add(1, f.text).done();
  }
}
