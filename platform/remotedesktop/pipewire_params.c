#include "platform/remotedesktop/pipewire_params.h"

#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>

// The formats taken, at the one size `fixed` or at any size.
static const struct spa_pod* screen_formats(struct spa_pod_builder* builder, const struct spa_rectangle* fixed) {
  struct spa_rectangle defaultSize = SPA_RECTANGLE(1280, 720);
  struct spa_rectangle minSize = SPA_RECTANGLE(1, 1);
  struct spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
  struct spa_fraction defaultRate = SPA_FRACTION(60, 1);
  struct spa_fraction minRate = SPA_FRACTION(0, 1);
  struct spa_fraction maxRate = SPA_FRACTION(240, 1);
  struct spa_pod_frame frame;
  spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate), 0);
  if (fixed) {
    spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(fixed), 0);
  } else {
    spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
                        0);
  }
  return (const struct spa_pod*)spa_pod_builder_pop(builder, &frame);
}

const struct spa_pod* hx_screen_formats(struct spa_pod_builder* builder) { return screen_formats(builder, NULL); }

const struct spa_pod* hx_screen_formats_sized(struct spa_pod_builder* builder, int width, int height) {
  struct spa_rectangle size = SPA_RECTANGLE((uint32_t)width, (uint32_t)height);
  return screen_formats(builder, &size);
}

const struct spa_pod* hx_screen_buffers(struct spa_pod_builder* builder) {
  return (const struct spa_pod*)spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
}
