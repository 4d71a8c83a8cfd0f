/* The export macro every public header of libquorvane-perception-unity uses. */
#ifndef QUORVANE_PERCEPTION_API_H
#define QUORVANE_PERCEPTION_API_H

#ifdef __cplusplus
#define QV_EXTERN_C extern "C"
#else
#define QV_EXTERN_C
#endif
#define QV_PERCEPTION_API QV_EXTERN_C __attribute__((visibility("default")))

#endif
