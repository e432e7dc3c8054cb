#include "tests/rewrite_model.h"

namespace {

const int END = -1;

// The source as a text-mode reader sees it: carriage returns dropped, the
// text ended by the first Ctrl-Z.
class TextReader {
public:
    explicit TextReader(const std::string& bytes) : bytes_(bytes) {}
    int next()
    {
        while (at_ < bytes_.size()) {
            unsigned char c = static_cast<unsigned char>(bytes_[at_++]);
            if (c == 0x1A) {
                at_ = bytes_.size();
                return END;
            }
            if (c != '\r')
                return c;
        }
        return END;
    }
    // Reads up to and including `stop`; gives `stop`, or END.
    int skip_to(int stop)
    {
        for (int c = next(); c != END; c = next()) {
            if (c == stop)
                return c;
        }
        return END;
    }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

std::string c_string(const std::string& value)
{
    return value.c_str();
}

std::string without_control_z(const std::string& text)
{
    std::string kept;
    for (char c : text) {
        if (c != '\x1a')
            kept += c;
    }
    return kept;
}

// A key line and its value line, the value as typed but for Ctrl-Z.
std::string entry(const char* key, const std::string& value)
{
    return std::string(key) + "\n" + without_control_z(value) + "\n";
}

// From the character after a replaced key's first eight: the rest of the key
// line up to an '@' in it; else the key line and, when the old value line
// begins with '@', that line, the copy going on after it; else everything up
// to the next '@'.
int discard_entry(TextReader& text, int c)
{
    while (c != '@' && c != '\n' && c != END)
        c = text.next();
    if (c != '\n')
        return c;
    c = text.next();
    if (c == '@')
        return text.skip_to('\n') == END ? END : text.next();
    while (c != '@' && c != END)
        c = text.next();
    return c;
}

}  // namespace

std::string model_rewrite(const std::string& source, const std::string& disk,
                          const std::string& path, const std::string& name)
{
    const std::string directory_entry = entry("@USER PATH NAME", c_string(disk) + c_string(path));
    const std::string design_entry = entry("@USER DESIGN NAME", c_string(name));
    TextReader text(source);
    std::string copy;
    bool directory_written = false;
    bool design_written = false;
    int c = text.next();
    while (c != END) {
        std::string key;
        for (; c != '\n' && c != END && key.size() < 8; c = text.next())
            key += static_cast<char>(c);
        if (key == "@USER PA" || key == "@USER DE") {
            bool directory = key == "@USER PA";
            (directory ? directory_written : design_written) = true;
            c = discard_entry(text, c);
            copy += directory ? directory_entry : design_entry;
            continue;
        }
        copy += key;
        for (; c != '\n' && c != END; c = text.next())
            copy += static_cast<char>(c);
        if (c == '\n') {
            copy += '\n';
            c = text.next();
        }
    }
    if (!directory_written)
        copy += "\n" + directory_entry;
    if (!design_written)
        copy += "\n" + design_entry;
    std::string on_disk;
    for (char ch : copy) {
        if (ch == '\n')
            on_disk += '\r';
        on_disk += ch;
    }
    return on_disk;
}
