# replaced by the capture script
