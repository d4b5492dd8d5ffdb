/*
 * Shows the routing picture with two exclusive buttons and draws the lit button's cables over it.
 * Picture positions become fractions of the native size once; resized() turns them into whole
 * pixels, places the buttons, rebuilds the curves and last prepares the scaled pictures, because
 * the button faces are cut from those at the buttons' bounds. The buttons' toggle states are the
 * record of the mode: painting and getLoopbackState() read them, and a click changes them before
 * it sends the action message. With Pictures::onlyOnScreen the scaled pictures are dropped when
 * the dialog is hidden and made again when it shows.
 */
#include "dialogs/PatchwayLoopbackDialog.h"

#include "OLVABIN.h"
#include "widgets/DisplayScale.h"

namespace
{
    struct PicturePoint
    {
        int x, y;
    };

    struct PictureRect
    {
        int x, y, width, height;
    };

    // x is a fraction of the width and y of the height, so a point moves with each side
    // separately.
    struct SizeFraction
    {
        float x, y;
    };

    // Where things sit on the routing picture, in pixels of its native 314 x 322
    // size; the cable control points are fractions of the current size.
    struct RoutingPictureLayout
    {
        // Dot centres. Index i stands for one cable end throughout: hardwareDots[i] and
        // virtualDots[i] both lead to recordingDots[i].
        PicturePoint recordingDots[2];
        PicturePoint hardwareDots[2];
        PicturePoint virtualDots[2];
        // The upper button lights the hardware cables, the lower one the virtual cables.
        PictureRect upperButton;
        PictureRect lowerButton;
        // One quadratic control point for each cable; the curve bends towards it without touching
        // it.
        SizeFraction hardwareCurveControls[2];
        SizeFraction virtualCurveControls[2];
    };

    constexpr RoutingPictureLayout routingLayout {
        { { 267, 203 }, { 267, 248 } },
        { { 99, 97 }, { 99, 141 } },
        { { 99, 205 }, { 99, 249 } },
        { 15, 98, 42, 42 },
        { 15, 206, 42, 42 },
        // Below both ends of each cable, so the cables sag like real ones.
        { { 0.397643f, 0.838758f }, { 0.307643f, 0.926087f } },
        { { 0.579618f, 0.738758f }, { 0.579618f, 0.878509f } },
    };

    // Fractions are taken in double and kept as float.
    float fractionOf (int pixel, int nativeSize)
    {
        return (float) ((double) pixel / (double) nativeSize);
    }

    // Divides x by the width and y by the height: the dot { 267, 203 } becomes about { 0.850,
    // 0.630 }.
    juce::Point<float> relativeTo (PicturePoint p, int nativeWidth, int nativeHeight)
    {
        return { fractionOf (p.x, nativeWidth), fractionOf (p.y, nativeHeight) };
    }

    juce::Rectangle<float> relativeTo (PictureRect r, int nativeWidth, int nativeHeight)
    {
        return { fractionOf (r.x, nativeWidth),
                 fractionOf (r.y, nativeHeight),
                 fractionOf (r.width, nativeWidth),
                 fractionOf (r.height, nativeHeight) };
    }

    // Scaled in single precision and truncated toward zero, so every size maps
    // to the same whole pixels as the rest of the layout.
    int scaled (float fraction, int size)
    {
        // At width 471 the dot at x 267 lands on 400.5 and is cut to 400; rounding here would
        // shift it against everything else placed by this function.
        return (int) (fraction * (float) size);
    }

    // The result is held in floats for the path and ellipse calls, but its values are whole
    // pixels.
    juce::Point<float> scaled (juce::Point<float> fraction, int width, int height)
    {
        return { (float) scaled (fraction.x, width), (float) scaled (fraction.y, height) };
    }

    juce::Point<float> scaled (SizeFraction fraction, int width, int height)
    {
        return scaled (juce::Point<float> { fraction.x, fraction.y }, width, height);
    }

    // Position and size are truncated separately, so the right edge can fall a pixel short of its
    // own scaled position: at width 470 a button with x 15 and width 42 gets 22 and 62, ending at
    // 84, while 57 alone would scale to 85.
    juce::Rectangle<int> scaled (juce::Rectangle<float> fraction, int width, int height)
    {
        return { scaled (fraction.getX(), width),
                 scaled (fraction.getY(), height),
                 scaled (fraction.getWidth(), width),
                 scaled (fraction.getHeight(), height) };
    }

    void rebuildCurve (LoopBackConnectionPath& connection,
                       juce::Point<float> start,
                       juce::Point<float> control,
                       juce::Point<float> end)
    {
        // The same path object is reused at every size; without clearing, the curves of earlier
        // sizes would stay in it and be stroked too.
        connection.path.clear();
        // The ends are stored beside the path because paintOverChildren() draws the dots from
        // them.
        connection.startPoint = start;
        connection.endPoint = end;
        connection.path.startNewSubPath (start);
        connection.path.quadraticTo (control, end);
    }

    // The face of an unlit button is the background under it, so it vanishes
    // into the picture; while pressed or on it shows the lit picture instead.
    void cutButtonFaces (juce::ImageButton& button, const juce::Image& background, const juce::Image& lit, double scale)
    {
        // Above scale 1 the face is the button's physical pixels, drawn over
        // its logical bounds.
        const auto area = DisplayScale::physical (button.getBounds(), scale);
        // A clipped image is a view into the source's pixels, not a copy, so each face keeps its
        // whole picture alive until the button is given other images.
        const auto normal = background.getClippedImage (area);
        const auto over = background.getClippedImage (area);
        const auto down = lit.getClippedImage (area);

        // The button keeps its bounds. Above scale 1 proportions are not preserved, so the face
        // fills the bounds even if rounding to physical pixels changed its shape slightly. The
        // transparent overlays add no tint, and the alpha threshold of 0 makes the whole rectangle
        // clickable.
        button.setImages (false,
                          true,
                          DisplayScale::isUnscaled (scale),
                          normal,
                          1.0f,
                          juce::Colours::transparentBlack,
                          over,
                          1.0f,
                          juce::Colours::transparentBlack,
                          down,
                          1.0f,
                          juce::Colours::transparentBlack,
                          0.0f);
    }
} // namespace

//==============================================================================
PatchwayLoopbackDialog::PatchwayLoopbackDialog (Pictures pictures)
    : picturesOnlyOnScreen (pictures == Pictures::onlyOnScreen),
      backgroundData { OLVABIN::loopback_off_png, OLVABIN::loopback_off_pngSize },
      backgroundData2x { OLVABIN::loopback_off_2x_png, OLVABIN::loopback_off_2x_pngSize },
      litData { OLVABIN::loopback_on_png, OLVABIN::loopback_on_pngSize },
      litData2x { OLVABIN::loopback_on_2x_png, OLVABIN::loopback_on_2x_pngSize }
{
    addAndMakeVisible (upperButton);
    upperButton.addListener (this);
    addAndMakeVisible (lowerButton);

    // The fractions must be ready before setSize() below, which calls resized() at once and reads
    // them.
    for (size_t i = 0; i < 2; ++i)
    {
        recordingDotsRel[i] = relativeTo (routingLayout.recordingDots[i], nativeWidth, nativeHeight);
        hardwareDotsRel[i] = relativeTo (routingLayout.hardwareDots[i], nativeWidth, nativeHeight);
        virtualDotsRel[i] = relativeTo (routingLayout.virtualDots[i], nativeWidth, nativeHeight);
    }

    upperButtonRel = relativeTo (routingLayout.upperButton, nativeWidth, nativeHeight);
    lowerButtonRel = relativeTo (routingLayout.lowerButton, nativeWidth, nativeHeight);
    lowerButton.addListener (this);

    // What the picture says of each button, for assistive technology.
    upperButton.setTitle ("Physical playback 1-2 to recording 3-4");
    lowerButton.setTitle ("Virtual playback 3-4 to recording 3-4");
    addMouseListener (&pointerWatcher, true);

    setSize (nativeWidth, nativeHeight);

    if (! pathsInitialised)
        initConnectionPaths();

    // Lays everything out with the cables in place, replacing the placeholder curves that
    // initConnectionPaths() leaves.
    resized();
}

PatchwayLoopbackDialog::~PatchwayLoopbackDialog()
{
    // The watcher is a member and is destroyed before the component base, so it must leave the
    // listener list while it still exists.
    removeMouseListener (&pointerWatcher);

    if (watchedWindow != nullptr)
        watchedWindow->removeComponentListener (this);
}

std::unique_ptr<juce::AccessibilityHandler> PatchwayLoopbackDialog::createAccessibilityHandler()
{
    // The window holds the two buttons; the picture around them says nothing
    // their titles do not.
    return createIgnoredAccessibilityHandler (*this);
}

//==============================================================================
void PatchwayLoopbackDialog::paint (juce::Graphics& g)
{
    // Painted at another scale than the pictures were made for: the window
    // moved to another display or the desktop's scale changed.
    const auto scale = DisplayScale::of (g);

    // Only pictures already held are remade here; an empty background means they were dropped or
    // could not be decoded, and painting does not bring them back.
    if (backgroundImage.isValid() && ! DisplayScale::same (scale, pictureScale))
        preparePictures (scale);

    if (! backgroundImage.isValid())
        return;

    // At scale 1 the picture has exactly the component's size and is copied as it is; otherwise it
    // holds physical pixels and is fitted to the logical bounds.
    if (DisplayScale::isUnscaled (pictureScale))
        g.drawImageAt (backgroundImage, 0, 0);
    else
        g.drawImage (backgroundImage, getLocalBounds().toFloat());
}

// Runs after the buttons are painted, so cables and dots lie on top of their faces. The
// connections are not child components here, only data read by this loop.
void PatchwayLoopbackDialog::paintOverChildren (juce::Graphics& g)
{
    if (! upperButton.getToggleState() && ! lowerButton.getToggleState())
        return;

    const auto& paths = upperButton.getToggleState() ? hardwarePaths : virtualPaths;

    if (paths.isEmpty())
        return;

    const auto r = getDotRadius (getWidth());
    const juce::PathStrokeType cable (getCableThickness (getWidth()),
                                      juce::PathStrokeType::mitered,
                                      juce::PathStrokeType::butt);

    for (auto* connection : paths)
    {
        g.setColour (connection->colour);
        g.fillEllipse (connection->startPoint.x - r, connection->startPoint.y - r, r * 2.0f, r * 2.0f);
        g.fillEllipse (connection->endPoint.x - r, connection->endPoint.y - r, r * 2.0f, r * 2.0f);
        g.strokePath (connection->path, cable);
    }
}

void PatchwayLoopbackDialog::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    if (w <= 0 || h <= 0)
        return;

    // The bounds come before preparePictures(), which cuts the faces from the areas they give.
    upperButton.setBounds (scaled (upperButtonRel, w, h));
    lowerButton.setBounds (scaled (lowerButtonRel, w, h));

    for (size_t i = 0; i < 2; ++i)
    {
        recordingDots[i] = scaled (recordingDotsRel[i], w, h);
        hardwareDots[i] = scaled (hardwareDotsRel[i], w, h);
        virtualDots[i] = scaled (virtualDotsRel[i], w, h);
        hardwareCurveControls[i] = scaled (routingLayout.hardwareCurveControls[i], w, h);
        virtualCurveControls[i] = scaled (routingLayout.virtualCurveControls[i], w, h);
    }

    // The loop below dereferences the connections, and an OwnedArray returns null for an index it
    // does not hold.
    if (! pathsInitialised)
        initConnectionPaths();

    for (int i = 0; i < 2; ++i)
    {
        const auto k = (size_t) i;
        rebuildCurve (*hardwarePaths[i], hardwareDots[k], hardwareCurveControls[k], recordingDots[k]);
        rebuildCurve (*virtualPaths[i], virtualDots[k], virtualCurveControls[k], recordingDots[k]);
    }

    // In the on-screen mode a resize while hidden costs no rescaling; showingChanged() catches up
    // when the dialog appears.
    if (! picturesOnlyOnScreen || isShowing())
        preparePictures();
    else
        dropPictures();
}

// Uses the scale of the component's current display, for callers that have no graphics context to
// ask.
void PatchwayLoopbackDialog::preparePictures()
{
    preparePictures (DisplayScale::of (*this));
}

void PatchwayLoopbackDialog::preparePictures (double scale)
{
    const auto w = getWidth();
    const auto h = getHeight();

    if (w <= 0 || h <= 0)
        return;

    // Both pictures are rescaled here once per size and scale, so painting
    // only blits.
    const auto high = DisplayScale::pictureResolutionFor (scale, w, nativeWidth) > 1;
    const auto& lit = high ? litData2x : litData;
    const auto& background = high ? backgroundData2x : backgroundData;
    const auto pw = DisplayScale::physical (w, scale);
    const auto ph = DisplayScale::physical (h, scale);

    // The image cache holds the decoded original for a short time, so a run of resizes need not
    // decode it again at each step. Rescaling starts from that original each time, so quality does
    // not wear off.
    litImage = juce::ImageCache::getFromMemory (lit.data, lit.size)
                   .rescaled (pw, ph, juce::Graphics::highResamplingQuality);
    backgroundImage = juce::ImageCache::getFromMemory (background.data, background.size)
                          .rescaled (pw, ph, juce::Graphics::highResamplingQuality);
    // Remembered so that paint() can tell when the pictures no longer fit the scale it draws at.
    pictureScale = scale;

    cutButtonFaces (upperButton, backgroundImage, litImage, scale);
    cutButtonFaces (lowerButton, backgroundImage, litImage, scale);
}

// All three holders have to let go, both images and the button faces, or the pixel memory stays in
// use. The empty background also tells paint() and showingChanged() that there is nothing to draw
// yet.
void PatchwayLoopbackDialog::dropPictures()
{
    backgroundImage = {};
    litImage = {};

    // The faces share the pictures' pixels.
    for (auto* button : { &upperButton, &lowerButton })
        button->setImages (false, true, true, {}, 1.0f, {}, {}, 1.0f, {}, {}, 1.0f, {}, 0.0f);
}

// Reached from the dialog's own visibility, its parents and the watched window. Repeated calls are
// cheap: pictures that are already there are kept.
void PatchwayLoopbackDialog::showingChanged()
{
    if (! picturesOnlyOnScreen)
        return;

    if (! isShowing())
    {
        dropPictures();
    }
    else if (! backgroundImage.isValid())
    {
        preparePictures();

        // A new native window paints once before it tells its content that
        // it is on the screen: that frame had no pictures.
        repaint();
    }
}

void PatchwayLoopbackDialog::visibilityChanged()
{
    showingChanged();
}

// Hiding the window does not call visibilityChanged() on its content, so the dialog listens to
// whichever top-level window it is in and moves the listener along when that changes.
void PatchwayLoopbackDialog::parentHierarchyChanged()
{
    if (picturesOnlyOnScreen)
    {
        auto* window = getTopLevelComponent();

        // Without a parent the dialog is its own top level; its own visibilityChanged() covers
        // that case.
        if (window == this)
            window = nullptr;

        if (window != watchedWindow.getComponent())
        {
            if (watchedWindow != nullptr)
                watchedWindow->removeComponentListener (this);

            watchedWindow = window;

            if (window != nullptr)
                window->addComponentListener (this);
        }
    }

    showingChanged();
}

void PatchwayLoopbackDialog::componentVisibilityChanged (juce::Component&)
{
    showingChanged();
}

//==============================================================================
void PatchwayLoopbackDialog::initConnectionPaths()
{
    // A second run would append four more cables and leave the first ones in front.
    if (pathsInitialised)
        return;

    pathsInitialised = true;

    auto addConnection = [this] (juce::OwnedArray<LoopBackConnectionPath>& into,
                                 juce::Point<float> start,
                                 juce::Point<float> end)
    {
        // The array owns the connection and deletes it.
        auto* connection = into.add (new LoopBackConnectionPath());
        connection->startPoint = start;
        connection->endPoint = end;
        // Placeholder bend: resized() rebuilds every curve straight after.
        connection->path.startNewSubPath (start);
        connection->path.quadraticTo ({ 0.0f, 0.0f }, end);
        // Replaces the green that a new connection starts with.
        connection->colour = connectionColour;
    };

    // The order matters: resized() pairs array index i with dot and control point i.
    addConnection (hardwarePaths, hardwareDots[0], recordingDots[0]);
    addConnection (hardwarePaths, hardwareDots[1], recordingDots[1]);
    addConnection (virtualPaths, virtualDots[0], recordingDots[0]);
    addConnection (virtualPaths, virtualDots[1], recordingDots[1]);
}

// Gives 0 for the lower button, 1 for the upper and -1 while neither is lit, as before the first
// choice.
int PatchwayLoopbackDialog::getLoopbackState() const
{
    if (lowerButton.getToggleState())
        return 0;

    if (upperButton.getToggleState())
        return 1;

    return -1;
}

// Sets the mode from outside without an action message, so a state that is shown is not reported
// back as a click. Values other than 0 and 1, such as -1, are ignored, so this cannot clear a
// choice.
void PatchwayLoopbackDialog::showLoopbackState (int state)
{
    if ((state != 0 && state != 1) || state == getLoopbackState())
        return;

    upperButton.setToggleState (state == 1, juce::dontSendNotification);
    lowerButton.setToggleState (state == 0, juce::dontSendNotification);
    repaint();
}

float PatchwayLoopbackDialog::getDotRadius (int width)
{
    // At the native width of 314 the radius is 7.85; below width 200 the minimum of 5 takes over.
    return juce::jmax (5.0f, (float) ((double) width * 0.025));
}

float PatchwayLoopbackDialog::getCableThickness (int width)
{
    // Half the dot's radius, so 3.925 at width 314 and not less than 2.5.
    return getDotRadius (width) * 0.5f;
}

//==============================================================================
void PatchwayLoopbackDialog::buttonClicked (juce::Button* button)
{
    // Both go off before the clicked one goes on, which leaves exactly one lit; clicking the lit
    // button keeps it lit. The toggles send no notification, so the one message below is all a
    // listener gets.
    upperButton.setToggleState (false, juce::dontSendNotification);
    lowerButton.setToggleState (false, juce::dontSendNotification);
    button->setToggleState (true, juce::dontSendNotification);
    repaint();

    // Sent even when the mode did not change, so the panel resends it to the
    // device; the listener asks getLoopbackState() when the message arrives.
    sendActionMessage (updateMessage);
}
