// Texts between the plug-in (UTF-8, NUL-terminated) and Java (UTF-16). The virtual machine's
// own "modified UTF-8" differs from UTF-8 for NUL and for characters beyond U+FFFF, and a
// checked virtual machine refuses bytes that are not valid in it; so texts cross as UTF-16:
// a byte sequence that is not UTF-8 becomes U+FFFD, and a Java NUL or unpaired surrogate
// becomes U+FFFD on the way back.
#pragma once

#include <jni.h>

#include <optional>
#include <string>

namespace brannoc {

// A new local Java string of text; NULL for a NULL text, and NULL (with the exception
// cleared) when the virtual machine cannot make it.
jstring javaString(JNIEnv* env, const char* text);

// The UTF-8 text of a Java string; nullopt for a Java null (and when the characters cannot be
// had, the exception cleared).
std::optional<std::string> utf8Of(JNIEnv* env, jstring text);

}  // namespace brannoc
