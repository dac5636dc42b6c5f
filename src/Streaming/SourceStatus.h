#pragma once

#include <QMetaType>
#include <QString>

namespace daze {

// The state every tile source publishes, live or recorded: error(text), idle, connecting, live,
// stalled. Two statuses are equal when they are the same case and, for error, carry the same
// text; sources publish a change only when the new status differs by that rule.
class SourceStatus
{
public:
    // In declaration order; error carries the message shown as the badge's help text.
    enum class Kind { error, idle, connecting, live, stalled };
    // The badge colour per case; the view picks the actual shade.
    enum class BadgeColour { red, grey, yellow, green, orange };

    SourceStatus() = default; // idle

    static SourceStatus error(QString text) { return SourceStatus(Kind::error, std::move(text)); }
    static SourceStatus idle() { return SourceStatus(Kind::idle); }
    static SourceStatus connecting() { return SourceStatus(Kind::connecting); }
    static SourceStatus live() { return SourceStatus(Kind::live); }
    static SourceStatus stalled() { return SourceStatus(Kind::stalled); }

    Kind kind() const { return m_kind; }
    bool isError() const { return m_kind == Kind::error; }
    bool isLive() const { return m_kind == Kind::live; }
    // The error's message; empty for every other case.
    const QString &errorText() const { return m_text; }

    // The tile badge's word: "idle", "connecting", "live", "stalled" or "error".
    QString badgeWord() const;
    BadgeColour badgeColour() const;

    // The text is only ever set for error, so member-wise equality is the case-and-text rule.
    bool operator==(const SourceStatus &) const = default;

private:
    explicit SourceStatus(Kind kind, QString text = {})
        : m_kind(kind)
        , m_text(std::move(text))
    { }

    Kind m_kind = Kind::idle;
    QString m_text;
};

} // namespace daze

Q_DECLARE_METATYPE(daze::SourceStatus)
