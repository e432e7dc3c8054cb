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
    size_t place() const { return at_; }
    void go_back_to(size_t place) { at_ = place; }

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

// The value line as a reader reads it back: Ctrl-Z left out on writing,
// carriage returns dropped on reading.
std::string as_read(const std::string& value)
{
    std::string kept;
    for (char c : without_control_z(value)) {
        if (c != '\r')
            kept += c;
    }
    return kept;
}

// From the character after a replaced key's first eight: the rest of the key
// line up to an '@' in it. Then a next line that does not begin with '@' is
// the old value line: it goes whole, and everything after it up to the next
// '@'. A next line that begins with '@' goes only when it is the value line
// written now, the copy going on after it; any other is left to be read as a
// line of its own.
int discard_entry(TextReader& text, int c, const std::string& value)
{
    while (c != '@' && c != '\n' && c != END)
        c = text.next();
    if (c != '\n')
        return c;
    size_t line = text.place();
    c = text.next();
    if (c != '@') {
        if (c != '\n' && text.skip_to('\n') == END)
            return END;
        c = text.next();
        while (c != '@' && c != END)
            c = text.next();
        return c;
    }
    std::string read;
    for (; c != '\n' && c != END; c = text.next())
        read += static_cast<char>(c);
    if (read == as_read(value))
        return c == END ? END : text.next();
    text.go_back_to(line);
    return text.next();
}

}  // namespace

std::string model_rewrite(const std::string& source, const std::string& disk,
                          const std::string& path, const std::string& name, bool* added)
{
    const std::string directory = c_string(disk) + c_string(path);
    const std::string directory_entry = entry("@USER PATH NAME", directory);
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
            bool is_directory = key == "@USER PA";
            (is_directory ? directory_written : design_written) = true;
            c = discard_entry(text, c, is_directory ? directory : c_string(name));
            copy += is_directory ? directory_entry : design_entry;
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
    if (added != nullptr)
        *added = !directory_written || !design_written;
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
