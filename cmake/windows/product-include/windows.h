/* Found first by every product unit of the windows preset (vl_product_unit): product code calls
   w32::, and a header that brings in <windows.h> stops the build here. */
#error "a product unit includes <windows.h> (directly or through a third-party header); call w32:: instead"
