#include "UI/Settings/SettingsView.h"

#include "App/AppModel.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace daze {

SettingsView::SettingsView(AppModel &model, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
{
    // A sheet: it blocks its own window only, never the camera-control windows.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Cameras"));
    setMinimumSize(480, 320);

    auto *layout = new QVBoxLayout(this);
    auto *message = new QLabel(QStringLiteral("Camera settings are not available yet."), this);
    message->setTextFormat(Qt::PlainText);
    message->setAlignment(Qt::AlignCenter);
    layout->addWidget(message, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void SettingsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    takeAddCameraRequest();
}

void SettingsView::takeAddCameraRequest()
{
    if (!m_model.addCameraRequested())
        return;
    m_model.setAddCameraRequested(false);
    m_tookAddCameraRequest = true;
}

} // namespace daze
