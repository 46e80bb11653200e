package com.kestrel.vaultkit.module.avengine.annotation;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * The value may be null: a return value the caller must test, a parameter the method accepts as
 * null. Kept in the class files (not at run time) for tools that read them; the library depends
 * on no annotation jar.
 */
@Documented
@Retention(RetentionPolicy.CLASS)
@Target({ElementType.METHOD, ElementType.PARAMETER, ElementType.FIELD})
public @interface Nullable {}
