package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/**
 * A struct of the tagged format. {@link TlvOutputStream#writeStruct} writes a struct begin head,
 * then {@link #writeFields} (every field, in ascending tag order), then a struct end;
 * {@link TlvInputStream#readStruct} checks the begin head, calls {@link #readFields} (each field
 * read by its tag with its required flag, absent optional fields keeping their value) and skips to
 * the struct end, so fields of unknown tags are ignored.
 */
public interface TlvStruct {
  /** The name of the typed packet form, such as "ORBIS.ApkKey". */
  @NonNull
  String typeName();

  void writeFields(@NonNull TlvOutputStream out);

  /** Throws the decode errors of {@link TlvInputStream}; fields read before an error stay set. */
  void readFields(@NonNull TlvInputStream in);
}
