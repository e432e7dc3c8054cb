// Start-up refusals and warnings on standard error: the one place that
// keeps them to one line of the terminal.
#include "platform/refusal.h"

#include <cstring>
#include <unistd.h>

static const char PROGRAM_PREFIX[] = "treld-start: ";

// A line being built, never longer than the limit.
struct RefusalLine {
    char text[REFUSAL_LINE_MAX + 1];  // room for the line feed
    size_t length;
};

static void append(RefusalLine* line, const char* text)
{
    for (; *text != '\0' && line->length < REFUSAL_LINE_MAX; ++text)
        line->text[line->length++] = *text;
}

void refusal_write(const char* before, const char* name, const char* after)
{
    const char* ellipsis = "";
    size_t fixed = std::strlen(PROGRAM_PREFIX) + std::strlen(before) + std::strlen(after);
    size_t length = std::strlen(name);
    if (length > 0 && fixed + length > REFUSAL_LINE_MAX) {
        ellipsis = "...";
        size_t shown = fixed + std::strlen(ellipsis);
        size_t room = shown < REFUSAL_LINE_MAX ? REFUSAL_LINE_MAX - shown : 0;
        name += length - room;
    }
    RefusalLine line;
    line.length = 0;
    append(&line, PROGRAM_PREFIX);
    append(&line, before);
    append(&line, ellipsis);
    append(&line, name);
    append(&line, after);
    line.text[line.length++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line.text, line.length);
    (void)ignored;
}
