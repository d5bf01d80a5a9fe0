/*
 * Extracts "at" and "busy" from the bytes of a flat JSON object in one forward pass. The scan
 * function drives a small cursor class token by token: a key, a colon, a value, then a comma or
 * the closing brace. Values under other keys are checked for form and dropped. The first token
 * that does not fit ends the scan with nullopt, so a report comes back only once the whole input
 * has been accepted.
 */
#include "core/status_report_scan.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace tallowbay {
namespace {

// A cursor over bytes it does not own, which must outlive it and the views string() returns. A
// failed take or takeWord leaves the cursor where it was, but a failed string or number may leave
// it midway, so the caller must give up then rather than try another token.
class Scanner {
public:
    explicit Scanner(QByteArrayView bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool atEnd() const { return at_ == end_; }

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
            ++at_;
    }

    bool take(char expected) {
        if (at_ == end_ || *at_ != expected)
            return false;
        ++at_;
        return true;
    }

    bool takeWord(std::string_view word) {
        // The length is compared first, so the view built next never reaches past end_.
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A string of printable ASCII without escapes; its contents, or nullopt.
    std::optional<std::string_view> string() {
        if (!take('"'))
            return std::nullopt;
        const char* begin = at_;
        while (at_ != end_ && *at_ != '"') {
            // Where char is signed, bytes from 0x80 up are negative; the cast lets one range check
            // cover them and the control characters.
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte < 0x20 || byte >= 0x80 || byte == '\\')
                return std::nullopt;
            ++at_;
        }
        if (at_ == end_)
            return std::nullopt;
        const std::string_view contents(begin, static_cast<std::size_t>(at_ - begin));
        ++at_;
        return contents;
    }

    // A number in JSON's strict form, whose value is a finite double; nullopt otherwise,
    // an out-of-range value included.
    std::optional<double> number() {
        const char* begin = at_;
        take('-');
        // A leading zero must stand alone. In 012 only the 0 is taken, and the scan then fails
        // because 1 is neither a comma nor a closing brace.
        if (take('0')) {
        } else if (!digits()) {
            return std::nullopt;
        }
        if (take('.') && !digits())
            return std::nullopt;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return std::nullopt;
        }
        double value = 0;
        const auto [end, error] = std::from_chars(begin, at_, value);
        // The grammar above accepts 1e999, but from_chars reports it as out of range.
        if (error != std::errc() || end != at_)
            return std::nullopt;
        return value;
    }

    // The '\0' given at the end starts no value, so truncated input falls through to the word
    // checks and is refused.
    char peek() const { return at_ == end_ ? '\0' : *at_; }

private:
    bool digits() {
        const char* begin = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
            ++at_;
        return at_ != begin;
    }

    const char* at_;
    const char* end_;
};

} // namespace

std::optional<StatusReport> scanStatusReport(QByteArrayView bytes) {
    Scanner scan(bytes);
    StatusReport report;
    bool seenAt = false;
    bool seenBusy = false;

    scan.skipSpace();
    if (!scan.take('{'))
        return std::nullopt;
    scan.skipSpace();
    if (!scan.take('}')) {
        do {
            scan.skipSpace();
            // After a comma a key is required, which also refuses a trailing comma: in {"at":1,}
            // the next byte is a brace, not a quote.
            const std::optional<std::string_view> key = scan.string();
            if (!key)
                return std::nullopt;
            scan.skipSpace();
            if (!scan.take(':'))
                return std::nullopt;
            scan.skipSpace();
            const bool isAt = *key == "at";
            const bool isBusy = *key == "busy";
            if ((isAt && seenAt) || (isBusy && seenBusy))
                return std::nullopt; // which of the two counts is the parser's to say
            // Marked whatever the value's type, so "at":null followed by "at":5 still counts as a
            // repeat.
            seenAt = seenAt || isAt;
            seenBusy = seenBusy || isBusy;

            const char first = scan.peek();
            if (first == '"') {
                if (!scan.string())
                    return std::nullopt;
            } else if (first == '-' || (first >= '0' && first <= '9')) {
                const std::optional<double> value = scan.number();
                if (!value)
                    return std::nullopt;
                if (isAt)
                    report.at = *value;
            } else if (scan.takeWord("true")) {
                if (isBusy)
                    report.busy = true;
            } else if (!scan.takeWord("false") && !scan.takeWord("null")) {
                return std::nullopt;
            }
            scan.skipSpace();
        } while (scan.take(','));
        if (!scan.take('}'))
            return std::nullopt;
    }
    scan.skipSpace();
    if (!scan.atEnd())
        return std::nullopt;
    return report;
}

} // namespace tallowbay
