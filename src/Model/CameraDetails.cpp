/*
 * Builds the detail rows the camera form shows for a detected device. add skips absent or blank
 * values. Each stream summary entry is split at its first colon after some text into a label and a
 * description, and is otherwise kept whole as a "Stream" row.
 */
#include "Model/CameraDetails.h"

#include "Model/DetectedCamera.h"

namespace daze {

namespace {

// Unlike QString::trimmed, strips only spaces and tabs, leaving line breaks and other white space.
QString trimSpacesAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// Splits at the first colon that follows a non-empty piece; empty pieces are dropped, so
// ":a" is one piece and "a:" is one piece, while "a:b:c" is "a" and "b:c".
QStringList splitSummary(const QString &entry)
{
    QStringList pieces;
    qsizetype start = 0;
    // Leading colons only move start forward; the first colon after some text ends the first piece
    // and stops the loop, so any later colons stay inside the second piece.
    for (qsizetype i = 0; i < entry.size(); ++i) {
        if (entry.at(i) != QLatin1Char(':'))
            continue;
        if (i > start) {
            pieces.append(entry.mid(start, i - start));
            start = i + 1;
            break;
        }
        start = i + 1;
    }
    // A trailing colon leaves nothing after start, so "a:" yields the single piece "a".
    if (start < entry.size())
        pieces.append(entry.mid(start));
    return pieces;
}

} // namespace

void CameraDetails::add(const QString &label, const std::optional<QString> &value)
{
    if (!value)
        return;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return;
    rows.append({ label, trimmed });
}

CameraDetails::CameraDetails(const DetectedCamera &detected, std::optional<OverlaySettings> overlaySettings)
    : overlay(overlaySettings)
{
    add(QStringLiteral("Vendor"), toText(detected.vendor));
    add(QStringLiteral("Model"), detected.model);
    add(QStringLiteral("Firmware"), detected.firmware);
    for (const QString &entry : detected.streamSummary) {
        const QStringList pieces = splitSummary(entry);
        // An entry that does not give two pieces, for example "Main" or ":x", keeps its whole raw
        // text in a "Stream" row.
        if (pieces.size() == 2)
            add(trimSpacesAndTabs(pieces.at(0)) + QStringLiteral(" stream"), trimSpacesAndTabs(pieces.at(1)));
        else
            add(QStringLiteral("Stream"), entry);
    }
}

} // namespace daze
