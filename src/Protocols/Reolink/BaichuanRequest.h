#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace daze {

// The main or sub stream of a recording; the text is what "streamType" elements carry.
enum class ReplayStream { sub, main };
QString replayStreamText(ReplayStream stream); // "subStream", "mainStream"

// Gregorian calendar fields already in the recorder's time zone; any may be missing.
struct BaichuanCalendarFields
{
    std::optional<int> year;
    std::optional<int> month;
    std::optional<int> day;
    std::optional<int> hour;
    std::optional<int> minute;
    std::optional<int> second;

    friend bool operator==(const BaichuanCalendarFields &, const BaichuanCalendarFields &) = default;
};

// The documents messages carry. Every document is UTF-8: the declaration line
// `<?xml version="1.0" encoding="UTF-8" ?>`, then one element per line without indentation,
// every line ending in LF. Devices compare them byte for byte, so the layouts are exact. Text
// values that come from users or devices (user name, uid, file name) have &, < and > escaped;
// everything else is written as it is. Pure.
class BaichuanMessages
{
public:
    static const QString &declaration();
    // year, month, day, hour, minute, second: one leaf line each; missing fields are 1970,
    // 1, 1, 0, 0, 0.
    static QString wallClock(const BaichuanCalendarFields &fields);
    static QString replaySeek(int channel, qint64 sequence, const BaichuanCalendarFields &seekTime);
    static QString replayOpen(int channel, const QString &fileName, const QString &uid, int speed,
                              ReplayStream stream);
    static QString replayStart(const QString &uid, int channel, ReplayStream stream,
                               const BaichuanCalendarFields &fileStart, int speed);
    static QString download(const QString &uid, int channel, const BaichuanCalendarFields &start,
                            const BaichuanCalendarFields &end);
    static QString replayStop(int channel, const QString &name, ReplayStream stream);
    // The recording file's name: "%02d%04d%02d%02d%02d%02d%02d" of channel + 1 and the start's
    // fields (missing ones count as 0). Channel 0 at 2024-03-05 08:07:06: "0120240305080706".
    static QString fileName(int channel, const BaichuanCalendarFields &start);
    static QString loginDocument(const QString &userDigest, const QString &passwordDigest);
    // The extensions of the two messages sent right after login (151 and 58).
    static QString afterLoginExtension(const QString &username);
    static QString afterLoginSecondExtension(const QString &username);
    // &, < and > as entities.
    static QString escaped(const QString &text);
};

// Whole frames ready to send. Pure.
class BaichuanRequest
{
public:
    static constexpr std::uint32_t kVersionDetectStatus = 0xDC12;

    // The 20-byte header alone: message 1, number 0, status 0xDC12, class 0x6514.
    static QByteArray versionDetect();
    // Message 1, number 0, class 0x6414, payloadOffset 0; the login document under bcXOR.
    static QByteArray login(const QString &username, const QString &password, const QString &nonce);
    // Extension and payload each enciphered with AES-CFB from the IV on their own. Nothing
    // when the cipher fails with a 16-byte key: clear text never goes where the protocol
    // enciphers.
    static std::optional<QByteArray> message(std::uint32_t id, std::uint32_t number, const QByteArray &key,
                                             const std::optional<QString> &extensionXML,
                                             const std::optional<QString> &payloadXML);
    // An enciphered extension followed by `data` in clear (talk audio).
    static std::optional<QByteArray> binaryMessage(std::uint32_t id, std::uint32_t number,
                                                   const QByteArray &key, const QString &extensionXML,
                                                   const QByteArray &data);
    static QString channelExtension(int channel, bool binary);
    static QString talkConfig(int channel);

    // A 24-byte header (class 0x6414) followed by `body`.
    static QByteArray frame(std::uint32_t id, std::uint32_t number, std::uint32_t payloadOffset,
                            const QByteArray &body);
};

} // namespace daze
