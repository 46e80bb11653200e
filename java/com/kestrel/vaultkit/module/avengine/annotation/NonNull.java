package com.kestrel.vaultkit.module.avengine.annotation;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * The value is never null: a return value the caller need not test, a parameter the method
 * requires (a null one throws {@link NullPointerException}). Kept in the class files (not at run
 * time) for tools that read them; the library depends on no annotation jar.
 */
@Documented
@Retention(RetentionPolicy.CLASS)
@Target({ElementType.METHOD, ElementType.PARAMETER, ElementType.FIELD})
public @interface NonNull {}
