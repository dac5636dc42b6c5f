#pragma once

#include "UI/Controls/PTZControlView.h"
#include "UI/UITestModel.h"
#include "UI/WindowTestSupport.h"
#include "support/FakePTZControlling.h"
#include "support/TestClocks.h"

#include <memory>

namespace daze::test {

// One camera-control view over a fake driver, a camera "Gate" with a stored password, and a
// virtual clock for the panel and the step buttons.
struct ControlWindow
{
    UITestModel m;
    std::shared_ptr<FakePTZControlling> driver = std::make_shared<FakePTZControlling>();
    VirtualClock clock;
    // The panel's clock; the virtual one unless a test sets another.
    Clock *panelClock = &clock;
    QUuid camera;
    std::unique_ptr<PTZControlView> view;

    static QCoro::Task<std::shared_ptr<PTZControlling>> hand(std::shared_ptr<FakePTZControlling> driver)
    {
        co_return driver;
    }

    ControlWindow()
    {
        camera = m.addCamera(QStringLiteral("Gate"));
        (void)m.model->credentialStore()->setPassword(QStringLiteral("pw"), camera);
        driver->featuresAnswer.panTilt = true;
    }

    PTZControlView::Environment environment()
    {
        PTZControlView::Environment environment;
        environment.clock = &clock;
        environment.panel.clock = panelClock;
        environment.panel.open = [driver = driver](CameraConfig, QString) { return hand(driver); };
        return environment;
    }

    // Opens the view and waits until its panel has finished connecting.
    bool open()
    {
        view = std::make_unique<PTZControlView>(m.model->cameraList(), camera, environment());
        view->show();
        return settle();
    }

    // Everything submitted has reached the driver and come back.
    bool settle()
    {
        return waitUntil([&] {
            return view->phase() != QStringLiteral("connecting") && view->panel().pendingCalls() == 0;
        });
    }

    PTZPanelModel &panel() { return view->panel(); }
    // The driver's calls after connecting (features, lens, presets, settings).
    QStringList commands() const
    {
        QStringList calls = driver->calls();
        while (!calls.isEmpty()
               && (calls.first() == QStringLiteral("features") || calls.first() == QStringLiteral("lens")
                   || calls.first() == QStringLiteral("presets")
                   || calls.first() == QStringLiteral("settings")))
            calls.removeFirst();
        return calls;
    }
};

} // namespace daze::test
