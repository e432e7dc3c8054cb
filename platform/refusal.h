// A start-up refusal or warning: one line on standard error that does not
// wrap on the 80-column terminal it may complain about. Includes nothing of
// the program's, so that every layer may include it.
#pragma once

enum {
    // The most characters of such a line, its line feed not counted.
    REFUSAL_LINE_MAX = 79,
};

// Writes "treld-start: ", `before`, `name` and `after` as one line on
// standard error. Where the line would be longer than REFUSAL_LINE_MAX, the
// start of `name` gives way to "..." (a path's end says most); where
// `before` and `after` leave no room even for that, the line is cut at the
// limit. A write that fails is ignored: the program goes on, or ends, as it
// would have.
void refusal_write(const char* before, const char* name, const char* after);
