/*
 * Reads and writes camera lists as delimited text. decode turns file bytes into text (UTF-8, else
 * Windows-1252), and records splits that text into quoted fields. parse takes the first record it
 * does not skip as a header of normalised column names, then hands each later row to RowReader as
 * a column-to-value hash; RowReader builds an Entry or throws a RowError, which parse collects.
 * exportText goes the other way, with fixed columns, quoting, and formula guards that
 * withoutFormulaGuard removes on the way back in. readFile and load bound the input size and put
 * the file's name in front of its errors.
 */
#include "Storage/CameraListFile.h"

#include "Net/CertificateFingerprint.h"
#include "Net/HostName.h"
#include "Net/RTSPURL.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <array>
#include <variant>

namespace daze::CameraListFile {

namespace {

// The breaks a spreadsheet or a text editor may end a line with (CR LF counts as one).
bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// Trimming removes spaces (every Unicode space separator) and tabs, never line breaks.
bool isBlank(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Returns a copy without leading and trailing blanks; a view that is all blanks gives an empty
// string.
QString trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

bool hasControlCharacter(const QString &text)
{
    for (QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

bool hasWhitespace(const QString &text)
{
    for (QChar c : text)
        if (c.isSpace() || isLineBreak(c.unicode()))
            return true;
    return false;
}

// ---- Tokenising ----

struct Record
{
    int line = 1; // where the record begins
    QStringList fields; // quotes already removed
};

// Used once per text, before tokenising, so the choice holds for every line.
QChar detectDelimiter(const QString &text)
{
    // The first line that is neither blank nor a comment decides, quotes ignored.
    const qsizetype size = text.size();
    qsizetype begin = 0;
    while (begin < size) {
        qsizetype end = begin;
        while (end < size && !isLineBreak(text[end].unicode()))
            ++end;
        const QStringView line = QStringView(text).mid(begin, end - begin);
        const QString trimmedLine = trimmed(line);
        if (!trimmedLine.isEmpty() && !trimmedLine.startsWith(QLatin1Char('#'))) {
            const qsizetype commas = line.count(QLatin1Char(','));
            const qsizetype semicolons = line.count(QLatin1Char(';'));
            const qsizetype tabs = line.count(QLatin1Char('\t'));
            // Ties go to the earlier of comma, semicolon, tab; no delimiter at all gives comma.
            if (semicolons > commas && semicolons >= tabs)
                return QLatin1Char(';');
            if (tabs > commas && tabs > semicolons)
                return QLatin1Char('\t');
            return QLatin1Char(',');
        }
        // Steps past one break character. For CR LF, the LF then forms an empty line, which is
        // trimmed to nothing and passed over.
        begin = end + 1;
    }
    return QLatin1Char(',');
}

// A state machine over characters: a delimiter outside quotes ends a field, and a line break
// outside quotes ends a record. Each record keeps the physical line on which it began, for error
// messages.
QList<Record> records(const QString &text)
{
    const QChar delimiter = detectDelimiter(text);
    QList<Record> result;
    Record record;
    QString field;
    bool inQuotes = false;
    int line = 1;

    auto endField = [&] {
        record.fields.append(field);
        field.clear();
    };

    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size) {
        const QChar c = text[i];
        // CR LF is consumed as one two-character step, so it ends a record once and counts as one
        // line.
        const qsizetype length
            = (c == QLatin1Char('\r') && i + 1 < size && text[i + 1] == QLatin1Char('\n')) ? 2 : 1;
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < size && text[i + 1] == QLatin1Char('"')) {
                    field.append(c);
                    i += 2;
                } else {
                    // The next character, if any, is read as outside quotes: "ab"c gives abc.
                    inQuotes = false;
                    ++i;
                }
                continue;
            }
            // Inside quotes a line break stays in the field, both characters of CR LF included,
            // while the line count still advances.
            field.append(QStringView(text).mid(i, length));
            if (isLineBreak(c.unicode()))
                ++line; // line numbers stay the physical lines of the text
            i += length;
            continue;
        }
        // A quote opens quoting only at the start of a field; anywhere else it is kept as text, so
        // ab"c stays ab"c.
        if (c == QLatin1Char('"') && field.isEmpty()) {
            inQuotes = true;
        } else if (c == delimiter) {
            endField();
        } else if (isLineBreak(c.unicode())) {
            // A blank line still yields a record with one empty field; isSkipped drops it later.
            endField();
            result.append(std::move(record));
            ++line;
            record = Record { line, {} };
        } else {
            field.append(c);
        }
        i += length;
    }
    // An unterminated quote is no error: the rest of the text is the field.
    if (!field.isEmpty() || !record.fields.isEmpty()) {
        endField();
        result.append(std::move(record));
    }
    return result;
}

// Skips records whose cells are all blank, and comment rows whose first cell begins with "#" after
// trimming.
bool isSkipped(const Record &record)
{
    bool allEmpty = true;
    for (const QString &field : record.fields) {
        if (!trimmed(field).isEmpty()) {
            allEmpty = false;
            break;
        }
    }
    if (allEmpty)
        return true;
    // Decided on the unquoted text: spreadsheets quote every text cell, comments included.
    return trimmed(record.fields.first()).startsWith(QLatin1Char('#'));
}

// Example: " Main Path " becomes "main_path", "IP" becomes "host", and "Use-TLS" becomes "tls".
// Names with no alias pass through unchanged.
QString normalizedColumn(const QString &cell)
{
    QString name = trimmed(cell).toLower();
    for (QChar &c : name)
        if (isBlank(c) || c == QLatin1Char('-'))
            c = QLatin1Char('_');
    static const QHash<QString, QString> aliases {
        { QStringLiteral("user"), QStringLiteral("username") },
        { QStringLiteral("login"), QStringLiteral("username") },
        { QStringLiteral("address"), QStringLiteral("host") },
        { QStringLiteral("ip"), QStringLiteral("host") },
        { QStringLiteral("path"), QStringLiteral("main_path") },
        { QStringLiteral("rtsps"), QStringLiteral("tls") },
        { QStringLiteral("use_tls"), QStringLiteral("tls") },
    };
    return aliases.value(name, name);
}

// ---- Reading one row ----

enum class CameraType { RTSP, FoscamNVR, ReolinkNVR, LumoraNVR };

using Row = QHash<QString, QString>;

RowError rowError(int line, QString message)
{
    return RowError { line, std::move(message) };
}

QString quotedForMessage(const QString &value)
{
    return QStringLiteral("“") + value + QStringLiteral("”");
}

// An address in an error line loses its credentials: the report is shown and may be copied.
QString withoutUserInfo(const QString &address)
{
    const qsizetype scheme = address.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = address.indexOf(QLatin1Char('/'), start);
    if (end < 0)
        end = address.size();
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return address;
    return address.left(start) + address.mid(at + 1);
}

// Turns one header-keyed row into an Entry. Every failure throws a RowError through reject,
// carrying the row's line, so entry either returns a complete Entry or throws. It holds a
// reference to the row, so it must not outlive it.
class RowReader
{
public:
    RowReader(const Row &row, int line)
        : m_row(row)
        , m_line(line)
    { }

    Entry entry() const;

private:
    // A column is given when it holds a non-empty value; an empty cell counts as absent.
    std::optional<QString> given(const char *column) const
    {
        const auto it = m_row.constFind(QLatin1String(column));
        if (it == m_row.constEnd() || it->isEmpty())
            return std::nullopt;
        return *it;
    }

    [[noreturn]] void reject(QString message) const { throw rowError(m_line, std::move(message)); }

    // Decimal with an optional sign and nothing else, inside the column's range.
    std::optional<int> number(const char *column, int lowest, int highest) const
    {
        const auto value = given(column);
        if (!value)
            return std::nullopt;
        QStringView digits(*value);
        bool negative = false;
        if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
            negative = digits.front() == QLatin1Char('-');
            digits = digits.mid(1);
        }
        bool ok = !digits.isEmpty();
        qint64 magnitude = 0;
        for (QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                ok = false;
                break;
            }
            // Anything this large is out of every column's range; stop before it could overflow.
            if (magnitude <= 1'000'000)
                magnitude = magnitude * 10 + (c.unicode() - u'0');
        }
        const qint64 result = negative ? -magnitude : magnitude;
        if (!ok || result < lowest || result > highest)
            reject(QLatin1String(column) + QLatin1Char(' ') + quotedForMessage(*value)
                   + QStringLiteral(" isn't a number from ") + QString::number(lowest)
                   + QStringLiteral(" to ") + QString::number(highest));
        return int(result);
    }

    CameraType type() const;
    std::optional<bool> tls() const;
    void checkHost(const QString &host) const;
    void checkOutsideText(const CameraConfig &camera) const;

    const Row &m_row;
    int m_line;
};

// An absent or empty type means rtsp. Case, underscores and blanks are folded, so "Reolink NVR"
// and "reolink_nvr" both match "reolink-nvr".
CameraType RowReader::type() const
{
    const QString written = m_row.value(QStringLiteral("type"));
    QString value = written.toLower();
    for (QChar &c : value)
        if (c == QLatin1Char('_') || isBlank(c))
            c = QLatin1Char('-');
    static const QHash<QString, CameraType> types {
        { QString(), CameraType::RTSP },
        { QStringLiteral("rtsp"), CameraType::RTSP },
        // Whether the stream uses TLS comes from "tls" or the address only.
        { QStringLiteral("rtsps"), CameraType::RTSP },
        { QStringLiteral("direct"), CameraType::RTSP },
        { QStringLiteral("camera"), CameraType::RTSP },
        { QStringLiteral("foscam-nvr"), CameraType::FoscamNVR },
        { QStringLiteral("nvr"), CameraType::FoscamNVR },
        { QStringLiteral("foscam"), CameraType::FoscamNVR },
        { QStringLiteral("reolink-nvr"), CameraType::ReolinkNVR },
        { QStringLiteral("reolink"), CameraType::ReolinkNVR },
        { QStringLiteral("lumora-nvr"), CameraType::LumoraNVR },
        { QStringLiteral("lumora"), CameraType::LumoraNVR },
    };
    const auto it = types.constFind(value);
    if (it == types.constEnd())
        reject(QStringLiteral("type ") + quotedForMessage(written)
               + QStringLiteral(" isn't rtsp, foscam-nvr, reolink-nvr or lumora-nvr"));
    return *it;
}

// Case-insensitive: "YES", "On" and "x" read as true. Any other value is rejected; because reject
// never returns, no return follows it.
std::optional<bool> RowReader::tls() const
{
    const auto value = given("tls");
    if (!value)
        return std::nullopt;
    const QString lower = value->toLower();
    static const QStringList yes { QStringLiteral("yes"),  QStringLiteral("y"), QStringLiteral("true"),
                                   QStringLiteral("1"),    QStringLiteral("x"), QStringLiteral("on"),
                                   QStringLiteral("rtsps") };
    static const QStringList no { QStringLiteral("no"), QStringLiteral("n"),   QStringLiteral("false"),
                                  QStringLiteral("0"),  QStringLiteral("off"), QStringLiteral("rtsp") };
    if (yes.contains(lower))
        return true;
    if (no.contains(lower))
        return false;
    reject(QStringLiteral("tls ") + quotedForMessage(*value) + QStringLiteral(" isn't yes or no"));
}

// The control check runs first, so the messages that do quote the host never contain a control
// character.
void RowReader::checkHost(const QString &host) const
{
    // A control character is not echoed: the report is shown one error per line.
    if (hasControlCharacter(host))
        reject(QStringLiteral("host has control characters"));
    if (hasWhitespace(host))
        reject(QStringLiteral("host ") + quotedForMessage(host) + QStringLiteral(" has spaces"));
    if (!HostName::isAcceptable(host))
        reject(QStringLiteral("host ") + quotedForMessage(host)
               + QStringLiteral(" isn't a host name or address"));
}

// Paths go into RTSP request lines (no blanks there), the login into authorisation headers, the
// recorder's identifiers into paths and requests: none of them may carry a line end or other
// control character that could forge a header or break a request.
void RowReader::checkOutsideText(const CameraConfig &camera) const
{
    auto noControl = [&](const char *column, const QString &value) {
        if (hasControlCharacter(value))
            reject(QLatin1String(column) + QStringLiteral(" has control characters"));
    };
    auto path = [&](const char *column, const QString &value) {
        noControl(column, value);
        if (hasWhitespace(value))
            reject(QLatin1String(column) + QLatin1Char(' ') + quotedForMessage(value)
                   + QStringLiteral(" has spaces"));
    };
    noControl("username", camera.username);
    if (const auto *direct = std::get_if<DirectRTSP>(&camera.transport)) {
        path("main_path", direct->mainPath);
        path("sub_path", direct->subPath);
    } else if (const auto *reolink = std::get_if<ReolinkNVRChannel>(&camera.transport)) {
        path("main_path", reolink->mainPath);
        path("sub_path", reolink->subPath);
        noControl("reolink_uid", reolink->uid);
    } else if (const auto *lumora = std::get_if<LumoraNVRChannel>(&camera.transport)) {
        noControl("nvr_camera", lumora->cameraID);
        noControl("tls_fingerprint", lumora->fingerprint);
    }
    if (camera.secondLens) {
        path("lens2_main_path", camera.secondLens->mainPath);
        path("lens2_sub_path", camera.secondLens->subPath);
    }
}

// Reads in a fixed order: type, port, the plain columns, a url that fills gaps, the host check,
// then per-type requirements and defaults. Defaults: Lumora 8322 with HTTPS 8443 and always TLS;
// Reolink 554 with media port 9000; Foscam 88; RTSP 554, or 322 when TLS is on. Example: type
// rtsp, tls yes and no port gives port 322.
Entry RowReader::entry() const
{
    const CameraType cameraType = type();
    std::optional<int> port = number("port", 1, 65535);

    QString username = m_row.value(QStringLiteral("username"));
    std::optional<QString> password;
    // A password column that is present but empty stays distinct from an absent one until the url
    // is merged; it is cleared at the end.
    if (m_row.contains(QStringLiteral("password")))
        password = m_row.value(QStringLiteral("password"));
    std::optional<QString> mainPath = given("main_path");
    std::optional<bool> useTLS = tls();

    std::optional<QString> host = given("host");
    if (const auto address = given("url")) {
        const auto url = RTSPURL::parse(*address);
        if (!url)
            reject(QStringLiteral("url ") + quotedForMessage(withoutUserInfo(*address))
                   + QStringLiteral(" isn't an rtsp:// address"));
        // The address fills only what the row itself leaves open.
        if (!host)
            host = url->host;
        if (!port && url->port) {
            // An address may say port 0; no camera listens there, and the camera would not come
            // back from an export either: refused as the port column refuses it.
            if (*url->port == 0)
                reject(QStringLiteral("port “0” isn't a number from 1 to 65535"));
            port = *url->port;
        }
        if (username.isEmpty())
            username = url->username;
        // The address's password is used only when the row gives none or an empty one.
        if ((!password || password->isEmpty()) && !url->password.isEmpty())
            password = url->password;
        if (!mainPath && !url->path.isEmpty())
            mainPath = url->path;
        if (!useTLS)
            useTLS = url->secure;
    }
    if (!host)
        reject(QStringLiteral("no host"));
    checkHost(*host);

    const std::optional<int> channel = number("channel", 1, 256);
    const std::optional<int> onvifPort = number("onvif_port", 1, 65535);

    std::optional<LensStreams> secondLens;
    if (const auto lensMain = given("lens2_main_path"))
        secondLens = LensStreams { *lensMain, given("lens2_sub_path").value_or(*lensMain) };

    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.host = *host;
    camera.username = username;

    switch (cameraType) {
    case CameraType::LumoraNVR: {
        const auto cameraID = given("nvr_camera");
        if (!cameraID)
            reject(QStringLiteral("no nvr_camera (a Lumora-NVR camera needs its id on the NVR)"));
        const auto fingerprint = given("tls_fingerprint");
        // The fingerprint must normalise to 64 characters; it is stored as written.
        if (!fingerprint || CertificateFingerprint::normalized(*fingerprint).size() != 64)
            reject(QStringLiteral("no tls_fingerprint (the NVR's SHA-256 certificate fingerprint)"));
        const int httpsPort = number("https_port", 1, 65535).value_or(8443);
        // Only the exact value "sub" marks a sub-stream, which is what exportCells writes.
        const bool hasSubStream = m_row.value(QStringLiteral("sub_path")) == QLatin1String("sub");
        camera.transport = LumoraNVRChannel { *cameraID, quint16(httpsPort), *fingerprint, hasSubStream };
        camera.port = quint16(port.value_or(8322));
        camera.useTLS = true;
        break;
    }
    case CameraType::ReolinkNVR: {
        if (!channel)
            reject(QStringLiteral("no channel (a Reolink NVR camera needs its channel number)"));
        // Channels are 1-based in the file and 0-based in the config; export adds the 1 back.
        const int index = *channel - 1;
        const QString h264 = QStringLiteral("h264");
        const QString main = mainPath.value_or(ReolinkNVRChannel::previewPath(index, h264, true));
        const QString sub = given("sub_path").value_or(ReolinkNVRChannel::previewPath(index, h264, false));
        const int mediaPort = number("media_port", 1, 65535).value_or(9000);
        camera.transport = ReolinkNVRChannel { index, m_row.value(QStringLiteral("reolink_uid")), main, sub,
                                               quint16(mediaPort) };
        camera.port = quint16(port.value_or(554));
        break;
    }
    case CameraType::FoscamNVR:
        if (!channel)
            reject(QStringLiteral("no channel (a Foscam NVR camera needs its channel number)"));
        camera.transport = NVRChannelIndex { *channel - 1 };
        camera.port = quint16(port.value_or(88));
        break;
    case CameraType::RTSP: {
        if (!mainPath)
            reject(QStringLiteral("no main_path (the stream's RTSP path) or url"));
        camera.transport = DirectRTSP { *mainPath, given("sub_path").value_or(*mainPath) };
        camera.useTLS = useTLS.value_or(false);
        camera.port = quint16(port.value_or(camera.useTLS ? 322 : 554));
        camera.onvifPort = onvifPort ? std::optional<quint16>(quint16(*onvifPort)) : std::nullopt;
        camera.secondLens = secondLens;
        break;
    }
    }

    if (const auto name = given("name"))
        camera.name = *name;
    else if (channel)
        camera.name = *host + QStringLiteral(" channel ") + QString::number(*channel);
    else
        camera.name = *host;

    // Runs after the transport is built, so default paths are checked as well as written ones.
    checkOutsideText(camera);

    if (password && password->isEmpty())
        password.reset();
    return Entry { std::move(camera), std::move(password) };
}

// ---- Writing ----

const std::array<const char *, 18> kColumns {
    "name",           "type",        "host",       "port",       "username",   "password",
    "main_path",      "sub_path",    "channel",    "tls",        "onvif_port", "lens2_main_path",
    "lens2_sub_path", "reolink_uid", "media_port", "nvr_camera", "https_port", "tls_fingerprint",
};

bool isWhitespaceOrBreak(QChar c)
{
    return c.isSpace() || isLineBreak(c.unicode());
}

// A spreadsheet takes a cell that begins with one of these for a formula (or, for the tab and
// carriage return, strips them and then may): a password such as =HYPERLINK(…) or
// =cmd|' /C calc'!A0 would run when the exported list is opened. Such a value is written with
// one "'" in front, inside quotes, which spreadsheets show as text; so is one that already
// begins with "'", so that reading drops exactly the one that writing added.
bool startsLikeAFormula(QStringView value)
{
    // Only the first character decides; an empty value is never guarded.
    if (value.isEmpty())
        return false;
    switch (value.front().unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
    case '\'':
        return true;
    default:
        return false;
    }
}

// Examples: "'=1" reads as "=1", and "''x" as "'x", while "'abc" keeps its quote mark. The value
// "'" alone is exported as "''", and this function turns it back into "'".
QString withoutFormulaGuard(const QString &value)
{
    if (value.size() >= 2 && value.front() == QLatin1Char('\'')
        && startsLikeAFormula(QStringView(value).mid(1)))
        return value.mid(1);
    return value;
}

// Examples: "=1" is written as "'=1" in quotes, and a"b as "a""b". A guarded value is always
// quoted so that the added "'" sits inside the cell.
QString quoted(const QString &raw)
{
    const bool guarded = startsLikeAFormula(raw);
    const QString value = guarded ? QLatin1Char('\'') + raw : raw;
    bool needsQuotes = guarded;
    for (QChar c : value) {
        // Every break the reader splits lines at, not only CR and LF: a name with a line
        // separator in it would otherwise split its row in two on the way back in.
        if (c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('\t') || c == QLatin1Char('"')
            || isLineBreak(c.unicode())) {
            needsQuotes = true;
            break;
        }
    }
    if (!value.isEmpty()
        && (isWhitespaceOrBreak(value.front()) || isWhitespaceOrBreak(value.back())
            || value.front() == QLatin1Char('#')))
        needsQuotes = true;
    if (!needsQuotes)
        return value;
    QString result = value;
    result.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + result + QLatin1Char('"');
}

// Columns left out of the hash are exported as empty cells. tls is written only when on; an empty
// cell reads back as off, the rtsp default.
QHash<QString, QString> exportCells(const CameraConfig &camera)
{
    QHash<QString, QString> cells;
    cells.insert(QStringLiteral("name"), camera.name);
    cells.insert(QStringLiteral("host"), camera.host);
    cells.insert(QStringLiteral("port"), QString::number(camera.port));
    cells.insert(QStringLiteral("username"), camera.username);
    if (camera.onvifPort)
        cells.insert(QStringLiteral("onvif_port"), QString::number(*camera.onvifPort));
    if (camera.secondLens) {
        cells.insert(QStringLiteral("lens2_main_path"), camera.secondLens->mainPath);
        cells.insert(QStringLiteral("lens2_sub_path"), camera.secondLens->subPath);
    }
    std::visit(
        [&](const auto &transport) {
            using T = std::decay_t<decltype(transport)>;
            if constexpr (std::is_same_v<T, DirectRTSP>) {
                cells.insert(QStringLiteral("type"), QStringLiteral("rtsp"));
                cells.insert(QStringLiteral("main_path"), transport.mainPath);
                cells.insert(QStringLiteral("sub_path"), transport.subPath);
                if (camera.useTLS)
                    cells.insert(QStringLiteral("tls"), QStringLiteral("yes"));
            } else if constexpr (std::is_same_v<T, NVRChannelIndex>) {
                cells.insert(QStringLiteral("type"), QStringLiteral("foscam-nvr"));
                cells.insert(QStringLiteral("channel"), QString::number(qint64(transport.cameraIndex) + 1));
            } else if constexpr (std::is_same_v<T, ReolinkNVRChannel>) {
                cells.insert(QStringLiteral("type"), QStringLiteral("reolink-nvr"));
                cells.insert(QStringLiteral("main_path"), transport.mainPath);
                cells.insert(QStringLiteral("sub_path"), transport.subPath);
                cells.insert(QStringLiteral("channel"), QString::number(qint64(transport.channel) + 1));
                cells.insert(QStringLiteral("reolink_uid"), transport.uid);
                cells.insert(QStringLiteral("media_port"), QString::number(transport.mediaPort));
            } else {
                cells.insert(QStringLiteral("type"), QStringLiteral("lumora-nvr"));
                if (transport.hasSubStream)
                    cells.insert(QStringLiteral("sub_path"), QStringLiteral("sub"));
                cells.insert(QStringLiteral("nvr_camera"), transport.cameraID);
                cells.insert(QStringLiteral("https_port"), QString::number(transport.httpsPort));
                cells.insert(QStringLiteral("tls_fingerprint"), transport.fingerprint);
            }
        },
        camera.transport);
    return cells;
}

// Windows-1252 differs from Latin-1 only in 0x80-0x9F; zero marks the five undefined bytes.
constexpr std::array<char16_t, 32> kWindows1252High {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Every byte maps to one UTF-16 unit, so the string is sized up front. A single undefined byte
// fails the whole decode.
std::optional<QString> decodeWindows1252(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        char16_t c = byte;
        if (byte >= 0x80 && byte <= 0x9F) {
            c = kWindows1252High[byte - 0x80];
            if (c == 0)
                return std::nullopt;
        }
        out[i] = QChar(c);
    }
    return text;
}

} // namespace

QString RowError::text() const
{
    return QStringLiteral("line ") + QString::number(line) + QStringLiteral(": ") + message;
}

// Example header "Name;IP;Path" gives the columns name, host and main_path. A header with neither
// host nor url yields one error and no entries.
Parsed parse(const QString &text)
{
    Parsed parsed;
    const QList<Record> all = records(text);
    qsizetype index = 0;
    while (index < all.size() && isSkipped(all[index]))
        ++index;
    if (index == all.size())
        return parsed;

    const Record &headerRecord = all[index];
    QStringList header;
    header.reserve(headerRecord.fields.size());
    for (const QString &cell : headerRecord.fields)
        header.append(normalizedColumn(cell));
    if (!header.contains(QStringLiteral("host")) && !header.contains(QStringLiteral("url"))) {
        parsed.errors.append(rowError(headerRecord.line,
                                      QStringLiteral("the first row must name the columns, with at least "
                                                     "“name” and “host” (or “url”)")));
        return parsed;
    }

    // An upper bound: skipped rows and rejected rows take no slot.
    parsed.entries.reserve(all.size() - index - 1);
    Row row;
    for (++index; index < all.size(); ++index) {
        const Record &record = all[index];
        if (isSkipped(record))
            continue;
        row.clear();
        // Cells beyond the header are ignored, and a short row leaves its last columns absent.
        // Cells under an empty header name are dropped.
        const qsizetype width = std::min(header.size(), record.fields.size());
        for (qsizetype i = 0; i < width; ++i)
            if (!header[i].isEmpty())
                row.insert(header[i], withoutFormulaGuard(trimmed(record.fields[i]))); // the later wins
        try {
            parsed.entries.append(RowReader(row, record.line).entry());
        } catch (const RowError &error) {
            parsed.errors.append(error);
        }
    }
    return parsed;
}

// The header is joined by commas and holds no semicolons or tabs, so detectDelimiter picks the
// comma again when the text is read back.
QString exportText(const QList<CameraConfig> &cameras, const PasswordLookup &passwords)
{
    QStringList columns;
    for (const char *column : kColumns)
        if (passwords || qstrcmp(column, "password") != 0)
            columns.append(QLatin1String(column));

    QString text = columns.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (const CameraConfig &camera : cameras) {
        QHash<QString, QString> cells = exportCells(camera);
        if (passwords)
            cells.insert(QStringLiteral("password"), passwords(camera.id).value_or(QString()));
        QStringList line;
        line.reserve(columns.size());
        for (const QString &column : columns)
            line.append(quoted(cells.value(column)));
        text += line.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text;
}

// Example: host "Cam.local", port 554 and main path "//live" give "rtsp cam.local:554/live".
// Leading slashes are stripped, so "/live" and "live" give the same key. The NVR types leave the
// port out and key on channel or camera id.
QString identity(const CameraConfig &camera)
{
    const QString host = camera.host.toLower();
    return std::visit(
        [&](const auto &transport) -> QString {
            using T = std::decay_t<decltype(transport)>;
            if constexpr (std::is_same_v<T, DirectRTSP>) {
                qsizetype slashes = 0;
                while (slashes < transport.mainPath.size() && transport.mainPath[slashes] == QLatin1Char('/'))
                    ++slashes;
                return QStringLiteral("rtsp ") + host + QLatin1Char(':') + QString::number(camera.port)
                    + QLatin1Char('/') + transport.mainPath.mid(slashes);
            } else if constexpr (std::is_same_v<T, NVRChannelIndex>) {
                return QStringLiteral("foscam-nvr ") + host + QLatin1Char(' ')
                    + QString::number(transport.cameraIndex);
            } else if constexpr (std::is_same_v<T, ReolinkNVRChannel>) {
                return QStringLiteral("reolink-nvr ") + host + QLatin1Char(' ')
                    + QString::number(transport.channel);
            } else {
                return QStringLiteral("lumora-nvr ") + host + QLatin1Char(' ') + transport.cameraID;
            }
        },
        camera.transport);
}

// UTF-8 comes first. With ConvertInitialBom a leading byte-order mark arrives as U+FEFF and is
// removed below; any invalid sequence falls back to Windows-1252, which fails only on its five
// undefined bytes.
std::optional<QString> decode(const QByteArray &bytes)
{
    // Stateless: a sequence cut off at the end of the file is an error, not input still to come.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError()) {
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        return text;
    }
    return decodeWindows1252(bytes);
}

QByteArray encode(const QString &text)
{
    return text.toUtf8();
}

// Failures other than size return the default FileRead. The size is checked before opening and
// again while reading.
FileRead readFile(const QString &path)
{
    const QFileInfo info(path);
    // Directories, sockets and pipes are no camera lists (a pipe could also block the read).
    if (!info.isFile())
        return {};
    if (info.size() > kMaxFileBytes)
        return { FileRead::Outcome::TooLarge, {} };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes;
    bytes.reserve(file.size());
    constexpr qint64 kChunk = 64 * 1024;
    for (;;) {
        // Reading in chunks, not all at once, lets the growing-file check below stop early.
        const QByteArray chunk = file.read(kChunk);
        if (chunk.isEmpty())
            break;
        bytes.append(chunk);
        // The size was checked above, but the file may have grown since.
        if (bytes.size() > kMaxFileBytes)
            return { FileRead::Outcome::TooLarge, {} };
    }
    if (file.error() != QFileDevice::NoError)
        return {};
    auto text = decode(bytes);
    if (!text)
        return {};
    return { FileRead::Outcome::Read, std::move(*text) };
}

Loaded load(const QStringList &paths)
{
    Loaded loaded;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        const QString prefix = paths.size() > 1 ? name + QStringLiteral(", ") : QString();
        FileRead read = readFile(path);
        switch (read.outcome) {
        case FileRead::Outcome::Unreadable:
            loaded.errorLines.append(name + QStringLiteral(" couldn't be read."));
            break;
        case FileRead::Outcome::TooLarge:
            loaded.errorLines.append(name
                                     + QStringLiteral(" is over 16 MB, too large for a camera list; "
                                                      "nothing of it was read."));
            break;
        case FileRead::Outcome::Read: {
            Parsed parsed = parse(read.text);
            // The first file's entries are moved in rather than appended.
            if (loaded.entries.isEmpty())
                loaded.entries = std::move(parsed.entries);
            else
                loaded.entries.append(parsed.entries);
            for (const RowError &error : parsed.errors) {
                QString line = error.text();
                line[0] = line[0].toUpper();
                loaded.errorLines.append(prefix + line + QLatin1Char('.'));
            }
            break;
        }
        }
    }
    return loaded;
}

} // namespace daze::CameraListFile
