#pragma once

#include "App/PlaybackModel.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPointer>

#include <QCoroTask>

#include <memory>

namespace daze {

class Cancellation;

// The loaded day's detection events of the selected cameras as a horizontal strip of cards
// above the timeline: each card shows the event's picture (or its kind's symbol), a dot in the
// kind's colour, the start time in the recorder's zone, the kind, and with several cameras
// selected the camera's name. A click plays from 3 s before the event. When the strip comes on
// screen, and whenever the number of events changes, it centres the event at the playhead;
// playback moving on never scrolls it.
//
// Only the cards in view are drawn, and only they ask the model for their pictures; a card
// scrolled out of view forgets its picture and cancels a request still on its way (the model
// keeps nothing of it). While the scroll bar is dragged no card asks: dragging across a busy
// day would start a request for every card passed over; the cards where it is let go ask.
// Pictures are decoded on a worker thread at card size, within fixed limits: anything too
// large, truncated or not an image keeps the symbol. Main thread.
class PlaybackEventList : public QListView
{
    Q_OBJECT

public:
    // The cards' height; the scroll bar comes below it.
    static constexpr int kStripHeight = 112;
    static constexpr int kCardWidth = 128;
    static constexpr int kCardGap = 8;
    static constexpr QSize kSnapshotSize { 128, 72 };
    // The largest picture a card decodes: bytes, and pixels per side.
    static constexpr qint64 kMaxSnapshotBytes = 8 * 1024 * 1024;
    static constexpr int kMaxSnapshotSide = 8192;

    // The model must outlive the list.
    explicit PlaybackEventList(PlaybackModel &model, QWidget *parent = nullptr);
    ~PlaybackEventList() override;

    PlaybackModel &playbackModel() const { return *m_model; }

    // The row whose event is at the playhead: the latest starting no later than 3 s after it,
    // else the first; none without a day or without events.
    std::optional<int> currentRow() const;
    // Centres that row (done by itself when the list shows and when the count changes).
    void scrollToCurrent();
    // What a click on the row does: plays from 3 s before its event (never before the day's
    // start); nothing without a day.
    void activateRow(int row);

    // The card's picture as decoded so far; null while it shows the symbol.
    QImage snapshotImage(int row) const;
    // The cards whose pictures are asked for or held now (event keys).
    QStringList wantedSnapshots() const;
    // Whether the cards name their cameras (more than one camera selected).
    bool showsCameraNames() const;
    // The camera name the card of this row shows; empty when it shows none.
    QString cameraName(int row) const;

    // A picture decoded at about `cardSize` (covering it, aspect kept), or a null image for
    // bytes that are too many, too large a picture, truncated or no picture. Any thread.
    static QImage decodeSnapshot(const QByteArray &bytes, QSize cardSize);
    // "HH:mm:ss" of an instant in the zone.
    static QString timeText(quint32 epochSeconds, const QTimeZone &zone);

Q_SIGNALS:
    // A card's picture arrived (tests).
    void snapshotShown(const QString &key);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    class Items;
    class CardDelegate;

    void eventListChanged();
    void scheduleVisibleUpdate();
    void updateVisibleCards();
    void performPendingCentre();
    static QCoro::Task<> fetchSnapshot(QPointer<PlaybackEventList> self, QUuid cameraID, PlaybackEvent event,
                                       QString key, std::shared_ptr<Cancellation> request);

    QPointer<PlaybackModel> m_model;
    Items *m_items;
    CardDelegate *m_delegate;
    qsizetype m_count = 0;
    bool m_centrePending = false;
    bool m_visibleUpdateQueued = false;
    // Cards in view with a picture: their request (cancelled when the card leaves the view),
    // and the image once it came.
    QHash<QString, std::shared_ptr<Cancellation>> m_wanted;
    QHash<QString, QImage> m_images;
};

} // namespace daze
