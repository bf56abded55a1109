// placeholder: device model lands here
