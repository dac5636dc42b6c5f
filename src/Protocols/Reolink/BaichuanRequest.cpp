/*
 * Serialises Baichuan requests. Small helpers write little-endian integers and one-line XML
 * elements. BaichuanMessages joins them into exact documents, and BaichuanRequest wraps encoded
 * documents in frame headers. A document is passed to message(), which enciphers extension and
 * payload separately and records the extension's length as payloadOffset so the receiver can split
 * the body. login is encoded with bcXOR instead of AES, and versionDetect has no body.
 */
#include "Protocols/Reolink/BaichuanRequest.h"

#include "Protocols/Reolink/BaichuanCrypto.h"
#include "Protocols/Reolink/BaichuanFrame.h"

#include <QStringList>

namespace daze {

namespace {

void putU32(QByteArray &out, std::uint32_t value)
{
    // Least significant byte first: 0x0ABCDEF0 writes F0 DE BC 0A, matching the magic bytes of the
    // header layout.
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

void putU16(QByteArray &out, std::uint16_t value)
{
    out.append(char(value & 0xFF));
    out.append(char(value >> 8));
}

QString leaf(const char *name, const QString &value)
{
    const QString tag = QString::fromLatin1(name);
    // One element per line: leaf("seq", 5) gives "<seq>5</seq>\n". The value is inserted as given,
    // so callers escape user and device text first.
    return QStringLiteral("<") + tag + QStringLiteral(">") + value + QStringLiteral("</") + tag
        + QStringLiteral(">\n");
}

QString leaf(const char *name, qint64 value)
{
    return leaf(name, QString::number(value));
}

QString open(const char *name, bool versioned = false)
{
    // Only the top request elements pass versioned and get version="1.1"; nested ones such as body
    // and seekTime do not.
    return QStringLiteral("<") + QString::fromLatin1(name)
        + (versioned ? QStringLiteral(" version=\"1.1\">\n") : QStringLiteral(">\n"));
}

QString close(const char *name)
{
    return QStringLiteral("</") + QString::fromLatin1(name) + QStringLiteral(">\n");
}

// body › FileInfoList (1.1) › FileInfo › inner
QString fileInfoDocument(const QString &inner)
{
    return BaichuanMessages::declaration() + open("body") + open("FileInfoList", true) + open("FileInfo")
        + inner + close("FileInfo") + close("FileInfoList") + close("body");
}

} // namespace

QString replayStreamText(ReplayStream stream)
{
    return stream == ReplayStream::main ? QStringLiteral("mainStream") : QStringLiteral("subStream");
}

const QString &BaichuanMessages::declaration()
{
    // Built once and returned by reference; every document begins with it.
    static const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    return text;
}

QString BaichuanMessages::escaped(const QString &text)
{
    QString out;
    // Reserves the unescaped size; each entity grows the string beyond that as needed.
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

QString BaichuanMessages::wallClock(const BaichuanCalendarFields &f)
{
    // Fields are written without zero padding, so March is "<month>3</month>".
    return leaf("year", f.year.value_or(1970)) + leaf("month", f.month.value_or(1))
        + leaf("day", f.day.value_or(1)) + leaf("hour", f.hour.value_or(0))
        + leaf("minute", f.minute.value_or(0)) + leaf("second", f.second.value_or(0));
}

QString BaichuanMessages::replaySeek(int channel, qint64 sequence, const BaichuanCalendarFields &seekTime)
{
    // seekTime nests the six wall-clock lines after the channel and the caller's sequence value.
    return declaration() + open("body") + open("ReplaySeek", true) + leaf("channelId", channel)
        + leaf("seq", sequence) + open("seekTime") + wallClock(seekTime) + close("seekTime")
        + close("ReplaySeek") + close("body");
}

QString BaichuanMessages::replayOpen(int channel, const QString &fileName, const QString &uid, int speed,
                                     ReplayStream stream)
{
    // File name and uid are escaped; supportSub is always 1 and playSpeed is written as given.
    return fileInfoDocument(leaf("channelId", channel) + leaf("name", escaped(fileName))
                            + leaf("uid", escaped(uid)) + leaf("supportSub", 1) + leaf("playSpeed", speed)
                            + leaf("streamType", replayStreamText(stream)));
}

QString BaichuanMessages::replayStart(const QString &uid, int channel, ReplayStream stream,
                                      const BaichuanCalendarFields &fileStart, int speed)
{
    // Same FileInfo wrapper as replayOpen, but the element order differs (uid first, playSpeed
    // last) and has no name; that order must be kept because the layouts are exact.
    return fileInfoDocument(leaf("uid", escaped(uid)) + leaf("channelId", channel) + leaf("supportSub", 1)
                            + leaf("streamType", replayStreamText(stream)) + open("startTime")
                            + wallClock(fileStart) + close("startTime") + leaf("playSpeed", speed));
}

QString BaichuanMessages::download(const QString &uid, int channel, const BaichuanCalendarFields &start,
                                   const BaichuanCalendarFields &end)
{
    // Always names the sub stream; download has no stream parameter.
    return fileInfoDocument(leaf("uid", escaped(uid)) + leaf("channelId", channel)
                            + leaf("streamType", replayStreamText(ReplayStream::sub)) + open("startTime")
                            + wallClock(start) + close("startTime") + open("endTime") + wallClock(end)
                            + close("endTime"));
}

QString BaichuanMessages::replayStop(int channel, const QString &name, ReplayStream stream)
{
    // The name is escaped the same way as in replayOpen.
    return fileInfoDocument(leaf("channelId", channel) + leaf("name", escaped(name))
                            + leaf("streamType", replayStreamText(stream)));
}

QString BaichuanMessages::fileName(int channel, const BaichuanCalendarFields &s)
{
    // Missing fields become 0, unlike wallClock's 1970-01-01 defaults. A channel of 99 or more
    // makes the first field three digits wide, so the name grows past 16 characters.
    return QString::asprintf("%02d%04d%02d%02d%02d%02d%02d", channel + 1, s.year.value_or(0),
                             s.month.value_or(0), s.day.value_or(0), s.hour.value_or(0), s.minute.value_or(0),
                             s.second.value_or(0));
}

QString BaichuanMessages::loginDocument(const QString &userDigest, const QString &passwordDigest)
{
    // The digests are inserted without escaping; LoginNet always asks for type LAN with udpPort 0.
    return declaration() + open("body") + open("LoginUser", true) + leaf("userName", userDigest)
        + leaf("password", passwordDigest) + leaf("userVer", 1) + close("LoginUser") + open("LoginNet", true)
        + leaf("type", QStringLiteral("LAN")) + leaf("udpPort", 0) + close("LoginNet") + close("body");
}

QString BaichuanMessages::afterLoginExtension(const QString &username)
{
    // The username is escaped; the token is a fixed comma-separated list.
    return declaration() + open("Extension", true) + leaf("userName", escaped(username))
        + leaf("token", QStringLiteral("system, network, alarm, record, video, image")) + close("Extension");
}

QString BaichuanMessages::afterLoginSecondExtension(const QString &username)
{
    return declaration() + open("Extension", true) + leaf("userName", escaped(username)) + close("Extension");
}

QByteArray BaichuanRequest::versionDetect()
{
    QByteArray out;
    out.reserve(Baichuan::shortHeaderBytes);
    putU32(out, Baichuan::magic);
    // Message 1, number 0 and body length 0, with no payloadOffset word because class 0x6514 has
    // the short header: 20 bytes in all.
    putU32(out, 1);
    putU32(out, 0);
    putU32(out, 0);
    putU16(out, kVersionDetectStatus);
    putU16(out, Baichuan::classLegacy);
    return out;
}

QByteArray BaichuanRequest::frame(std::uint32_t id, std::uint32_t number, std::uint32_t payloadOffset,
                                  const QByteArray &body)
{
    QByteArray out;
    out.reserve(Baichuan::longHeaderBytes + body.size());
    putU32(out, Baichuan::magic);
    putU32(out, id);
    // The body length covers extension and payload together; status is always written as 0 on
    // these requests.
    putU32(out, std::uint32_t(body.size()));
    putU32(out, number);
    putU16(out, 0);
    putU16(out, Baichuan::classModern);
    // The extension's byte count, so that BaichuanFrame::payloadBytes and extensionBytes split the
    // body the same way on receipt.
    putU32(out, payloadOffset);
    out.append(body);
    return out;
}

QByteArray BaichuanRequest::login(const QString &username, const QString &password, const QString &nonce)
{
    // Username and password are each digested with the nonce, and only the digests enter the
    // document.
    const QString document = BaichuanMessages::loginDocument(BaichuanCrypto::loginDigest(username, nonce),
                                                             BaichuanCrypto::loginDigest(password, nonce));
    // The whole UTF-8 document is bcXOR-encoded with argument 0, and payloadOffset 0 makes all of
    // it payload.
    return frame(1, 0, 0, BaichuanCrypto::bcXOR(document.toUtf8(), 0));
}

std::optional<QByteArray> BaichuanRequest::message(std::uint32_t id, std::uint32_t number,
                                                   const QByteArray &key,
                                                   const std::optional<QString> &extensionXML,
                                                   const std::optional<QString> &payloadXML)
{
    QByteArray extension;
    QByteArray payload;
    if (extensionXML) {
        // Each part is enciphered on its own, so both start from the IV and the receiver can
        // decipher either separately.
        auto enciphered = BaichuanCrypto::aesCFB(extensionXML->toUtf8(), key, false);
        if (!enciphered)
            return std::nullopt;
        extension = std::move(*enciphered);
    }
    if (payloadXML) {
        auto enciphered = BaichuanCrypto::aesCFB(payloadXML->toUtf8(), key, false);
        if (!enciphered)
            return std::nullopt;
        payload = std::move(*enciphered);
    }
    // Without an extension, payloadOffset is 0 and the body is the payload alone; with neither
    // part, the body is empty.
    return frame(id, number, std::uint32_t(extension.size()), extension + payload);
}

std::optional<QByteArray> BaichuanRequest::binaryMessage(std::uint32_t id, std::uint32_t number,
                                                         const QByteArray &key, const QString &extensionXML,
                                                         const QByteArray &data)
{
    auto extension = BaichuanCrypto::aesCFB(extensionXML.toUtf8(), key, false);
    if (!extension)
        return std::nullopt;
    // `data` follows the enciphered extension unchanged, and payloadOffset marks where it starts.
    return frame(id, number, std::uint32_t(extension->size()), *extension + data);
}

QString BaichuanRequest::channelExtension(int channel, bool binary)
{
    // When binary is true, a binaryData leaf precedes channelId; otherwise channelId is the only
    // leaf.
    return BaichuanMessages::declaration() + open("Extension", true)
        + (binary ? leaf("binaryData", 1) : QString()) + leaf("channelId", channel) + close("Extension");
}

QString BaichuanRequest::talkConfig(int channel)
{
    // Fixed full-duplex adpcm settings (16000 Hz, 16-bit, mono, 1024 per encoder); only the
    // channel varies.
    return BaichuanMessages::declaration() + open("body") + open("TalkConfig", true)
        + leaf("channelId", channel) + leaf("duplex", QStringLiteral("FDX"))
        + leaf("audioStreamMode", QStringLiteral("followVideoStream")) + open("audioConfig")
        + leaf("priority", 0) + leaf("audioType", QStringLiteral("adpcm")) + leaf("sampleRate", 16000)
        + leaf("samplePrecision", 16) + leaf("lengthPerEncoder", 1024)
        + leaf("soundTrack", QStringLiteral("mono")) + close("audioConfig") + close("TalkConfig")
        + close("body");
}

} // namespace daze
